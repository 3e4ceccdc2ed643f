/*
 * Starts the scheduled-task service for the running application. It first ends processes left over
 * from earlier runs under the log folder. It then fills the event, notification, Codex-lookup and
 * child-environment hooks from the application's state, settings and proxy store, and hands them
 * to start_scheduler_service. Hooks not set here, such as the clocks, are left empty.
 */
#include "features/scheduler/scheduler_setup.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "agents/agent_profiles.hpp"
#include "features/scheduler/run_leftovers.hpp"
#include "features/settings/settings_store.hpp"
#include "network/network_proxy.hpp"
#include "platform/notifier.hpp"
#include "platform/process.hpp"

namespace mivora::scheduler {

Result<std::shared_ptr<SchedulerService>> start_scheduler_for_app(host::App& app, std::shared_ptr<Database> database,
                                                                  std::filesystem::path log_dir) {
    end_leftover_run_processes(log_dir);
    ServiceHooks hooks;
    // The lambda holds `app` by reference, so the App must outlive the service and its threads. A
    // failed emit is only written to stderr.
    hooks.emit_changed = [&app] {
        if (auto sent = app.emit(std::string(kChangedEvent), json(nullptr)); !sent)
            std::fputs(fmt::format("Failed to emit scheduled task update: {}\n", sent.error()).c_str(), stderr);
    };
    // A raw pointer is enough here because the service keeps the shared Database alive for as long
    // as it holds these hooks.
    Database* db = database.get();
    hooks.notify = [&app, db](const std::string& title, const std::string& body) {
        // Settings are read again on each notification, so turning notifications off takes effect
        // without a restart. A settings read that fails counts as disabled.
        auto settings = load_persistent_settings(*db);
        if (!settings || !settings->notification_enabled) return;
        auto notifier = app.try_state<Notifier>();
        if (!notifier) return;
        if (auto shown = notifier->show_plain_notification(title, body); !shown)
            std::fputs(fmt::format("Scheduled task notification failed: {}\n", shown.error()).c_str(), stderr);
    };
    hooks.resolve_codex = [] { return resolve_agent_cli("codex"); };
    hooks.child_environment = [db]() -> Result<std::vector<std::string>> {
        // The stored proxy is resolved on each call, so every run's child gets the current proxy.
        // A lookup failure becomes the run's error text.
        auto proxy = resolve_stored_network_proxy(*db);
        if (!proxy) return fail(proxy.error());
        auto env = platform::current_environment();
        apply_proxy_environment(env, *proxy);
        return env;
    };
    return start_scheduler_service(std::move(database), std::move(log_dir), std::move(hooks));
}

}  // namespace mivora::scheduler

#include "app/setup.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "features/voice/voice_shortcut.hpp"
#include "features/background/tray.hpp"
#include "features/file_manager_menu/file_manager_menu_commands.hpp"
#include "features/runtime_link/runtime_skill.hpp"
#include "features/settings/settings_store.hpp"
#include "features/scheduler/scheduler_setup.hpp"
#include "features/terminal_extras/clipboard_image_cache.hpp"
#include "terminal/terminal_commands.hpp"
#include "core/project_paths.hpp"
#include "features/project_windows/window_registry.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "core/paths.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "core/runtime_paths.hpp"
#include "features/runtime_link/runtime_kit.hpp"
#include "features/runtime_link/runtime_rpc.hpp"
#include "terminal/pty_manager.hpp"
#include "core/task_runtime.hpp"
#include "app/stale_temp_files.hpp"

namespace mivora {

namespace fs = std::filesystem;

Unit mark_interrupted_scheduled_runs(sqlite3* connection) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "UPDATE scheduled_task_runs SET status = 'interrupted', completed_at_ms = ?1, "
        "summary = '应用退出导致执行中断', error = '无法确认上次运行的进程状态' "
        "WHERE status IN ('queued', 'running')";
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK)
        return fail_with("恢复中断的定时任务运行记录失败: ", sqlite3_errmsg(connection));
    sqlite3_bind_int64(statement, 1, now_unix_ms());
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return fail_with("恢复中断的定时任务运行记录失败: ", sqlite3_errmsg(connection));
    return {};
}

namespace {

// Deletes the image caches of earlier versions; a link is removed, never followed.
void clean_retired_clipboard_caches() {
    auto cache = app_cache_dir();
    if (!cache) {
        std::fprintf(stderr, "Failed to clean retired clipboard image cache: %s\n", cache.error().c_str());
        return;
    }
    for (const char* name : {"clipboard-images", "clipboard-images-v2"}) {
        const fs::path folder = *cache / name;
        std::error_code ec;
        auto status = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(status)) continue;
        fs::remove_all(folder, ec);
        if (ec) {
            std::fprintf(stderr, "Failed to clean retired clipboard image cache: 删除已弃用的剪贴板图片缓存失败: %s\n",
                         ec.message().c_str());
            return;
        }
    }
}

// The context of "main": the launch project, else launcher mode.
void set_up_main_window_context(host::App& app, const SetupInputs& inputs) {
    auto registry = app.try_state<WindowRegistry>();
    if (!registry) return;
    std::optional<std::string> project;
    if (inputs.launch_project) {
        auto checked = validate_project_directory(*inputs.launch_project);
        if (!checked)
            std::fprintf(stderr, "Ignoring unavailable launch project: %s\n", checked.error().c_str());
        else
            project = *checked;
    }
    // Without one, the project closed last, when the user asked for it to be restored at start.
    if (!project) {
        if (auto database = app.try_state<Database>()) {
            auto settings = load_persistent_settings(*database);
            if (settings && settings->startup_restore_last_project && settings->last_project_path) {
                if (auto checked = validate_project_directory(*settings->last_project_path)) project = *checked;
            }
        }
    }
    WindowProjectContext context;
    if (project) {
        context = registry->set_window_project_context("main", *project, project_name_from_path(*project));
    } else {
        registry->register_main_launcher_context();
        context = WindowProjectContext::launcher("main");
    }
    if (auto main = app.get_window("main")) {
        (void)main->set_title(project_window_title(context));
        if (inputs.launch_project_named) {
            (void)main->show();
            (void)main->unminimize();
            (void)main->focus();
        }
    }
}

// The descriptor tells command-line clients how to reach this process. The application runs on
// without it; the error stream says why they will not find it.
void write_descriptor_or_report(const HookIngestConfig& config) {
    auto written = write_runtime_descriptor(config, static_cast<std::uint32_t>(::getpid()));
    if (written) return;
    auto path = runtime_descriptor_path();
    std::fputs(fmt::format("Could not write the runtime descriptor {}: {}; command-line clients will not find this "
                           "instance\n",
                           path ? path->string() : std::string("(no data folder)"), written.error())
                   .c_str(),
               stderr);
}

}  // namespace

Unit setup_application(host::App& app, const SetupInputs& inputs) {
    // The repository watcher state is registered first, once git integration exists.

    // The database and its schema steps.
    auto database = open_app_database();
    if (!database) return fail(database.error());

    {
        auto conn = (*database)->lock();
        auto marked = mark_interrupted_scheduled_runs(conn.get());
        if (!marked) return marked;
    }

    // The scheduled-task log folder.
    auto data_dir = app_data_dir();
    if (!data_dir) return fail_with("无法获取定时任务日志目录: ", data_dir.error());
    {
        // Private like the data folder around it; an older folder's mode is corrected.
        if (auto made = create_private_dir(*data_dir / "scheduled-task-logs", 0700); !made)
            return fail_with("无法创建定时任务日志目录: ", made.error());
    }
    // What interrupted writes of an earlier run left behind.
    TaskRuntime::shared().spawn_blocking([folder = *data_dir] { (void)remove_stale_temp_files(folder); });
    // The scheduled-task service: a crash's leftover run processes ended, then the dispatcher
    // thread, which prunes the logs once before its first pass.
    auto scheduler = scheduler::start_scheduler_for_app(app, *database, *data_dir / "scheduled-task-logs");
    if (!scheduler) return fail(scheduler.error());

    app.state().manage(*database);
    app.state().manage(*scheduler);

    // The tray menu and icon, labelled in the interface language.
    {
        auto settings = load_persistent_settings(**database);
        auto tray = install_background_tray(app, settings ? settings->language : std::string());
        if (!tray) return tray;
    }

    // A walk that deletes whole folders nothing reads any more: it starts here, in its place among
    // the steps, and finishes on the blocking pool while set-up goes on.
    TaskRuntime::shared().spawn_blocking(clean_retired_clipboard_caches);

    // The terminal image cache: folder and ledger reconciled (one folder listing), then the hourly
    // collector. Done here rather than on the pool, so no job holds the database at a quick exit.
    start_terminal_image_cache(*database);

    // A page whose socket went away (reload, crash) stops holding terminal output.
    connect_terminal_output_to_window_sockets(app);

    // A stored opt-out of the file-manager entry is applied again.
    if (auto kept = preserve_explorer_context_menu_opt_out(**database); !kept) return kept;

    set_up_main_window_context(app, inputs);

    // The hook and runtime server thread, serving the listener bound at start-up.
    {
        HookIngestServerState server;
        server.app = &app;
        server.listener_fd = inputs.listener->release();
        server.config = inputs.hook_config;
        server.status_runtime = app.try_state<HookStatusRuntime>();
        server.rate_limits = app.try_state<ClaudeRateLimitStore>();
        server.start_runtime_workers = runtime_worker_launcher(RuntimeRpcServices{
            .config = inputs.hook_config,
            .ptys = app.try_state<PtyManager>(),
            .windows = app.try_state<WindowRegistry>(),
            .pid = static_cast<std::uint32_t>(::getpid()),
            .cli_shim_path = {},
            .skill_status = [](std::string_view agent) {
                const AgentRuntimeSkill skill = agent_runtime_skill(agent);
                return RuntimeSkillStatus{
                    .agent = std::string(agent),
                    .path = skill.document ? std::optional(skill.document->string()) : std::nullopt,
                    .status = std::string(runtime_skill_state_name(skill.state)),
                };
            },
        });
        if (auto started = start_hook_ingest_server(std::move(server)); !started) return fail(started.error());
    }

    // The command-line kit and the runtime skills, written before any terminal can start (a few
    // small files; a task left running would race the process's exit). A failed kit is dropped
    // (terminals then run without MIVORA_CLI) and skips the agents' skills.
    if (install_runtime_cli({.install_skill = install_runtime_skill_copy})) install_runtime_skills();

    write_descriptor_or_report(*inputs.hook_config);

    // The hidden voice windows.
    if (!app.get_window("voice-overlay")) {
        host::WindowConfig overlay;
        overlay.label = "voice-overlay";
        overlay.page = "index.html?overlay=voice";
        overlay.title = "Mivora Voice Overlay";
        overlay.width = 520;
        overlay.height = 88;
        overlay.resizable = false;
        overlay.decorations = false;
        overlay.transparent = true;
        overlay.always_on_top = true;
        overlay.visible = false;
        overlay.focused = false;
        overlay.focusable = false;
        overlay.ignore_cursor_events = true;
        if (auto made = app.create_window(overlay); !made) return fail_with("创建语音悬浮窗失败: ", made.error());
    }
    if (!app.get_window("voice-worker")) {
        host::WindowConfig worker;
        worker.label = "voice-worker";
        worker.page = "index.html?worker=voice";
        worker.title = "Mivora Voice Worker";
        worker.width = 320;
        worker.height = 240;
        worker.resizable = false;
        worker.decorations = false;
        worker.transparent = true;
        worker.visible = false;
        worker.focused = false;
        worker.focusable = false;
        worker.runs_hidden = true;
        if (auto made = app.create_window(worker); !made) return fail_with("创建语音后台窗口失败: ", made.error());
    }
    // Presses and releases of the global voice shortcut become application events.
    install_voice_shortcut_handler(app);
    return {};
}

}  // namespace mivora

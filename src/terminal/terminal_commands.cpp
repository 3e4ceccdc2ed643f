/*
 * The terminal commands exposed through the IPC table. Each function turns its arguments into a
 * call on the shared PtyManager, and register_terminal_commands binds each one under its name with
 * its argument keys. spawn_pty does the most work: it builds a PtySpawnRequest, checks its texts
 * and then the working directory, and installs the agent's status hook, reporting a problem as an
 * event without stopping. It then resolves the stored proxy and hands the request to the manager.
 * pty_input is answered later, once the manager's completion fires.
 * connect_terminal_output_to_window_sockets drops a window's output subscriptions when its socket
 * detaches.
 */
#include "terminal/terminal_commands.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "agents/agent_profiles.hpp"
#include "network/network_proxy.hpp"
#include "terminal/pty_spawn.hpp"
#include "database/database.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "platform/process.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// realpath with a null buffer allocates the result with malloc, hence the free below. It resolves
// symlinks, "." and "..", and fails when the path does not exist, so both folders must exist.
Result<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(platform::os_error_text(errno));
    std::string out(resolved);
    ::free(resolved);
    return out;
}

// A bare prefix test would accept "/proj-old" under "/proj"; adding the separator accepts only
// "/proj" itself or paths under "/proj/". A root already ending in '/' (such as "/") is used as it
// is, so that it does not become "//".
bool lies_within(const std::string& folder, const std::string& root) {
    if (folder == root) return true;
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return folder.starts_with(prefix);
}

// The error shown for an agent's hook that could not be installed or does not check out; none when
// it is in order.
std::optional<std::string> agent_hook_problem(const Result<AgentHookStatus>& status) {
    // An install error passes on its own message and a configured hook gives none. Otherwise the
    // status's detail is preferred over the general text naming config_path.
    if (!status) return status.error();
    if (status->configured) return std::nullopt;
    if (status->detail) return *status->detail;
    return "Hook 配置未通过完整性检查：" + status->config_path;
}

}  // namespace

// Both paths are canonicalized before comparing, so symlinks or ".." cannot place the folder
// outside the project unnoticed. The location check comes before the plain-terminal check, so a
// folder outside the project reports that error even for an agent terminal.
Unit check_terminal_working_directory(const std::string& project_path, const std::string& working_directory,
                                      const std::optional<std::string>& agent_id) {
    auto project = canonical_path(project_path);
    if (!project) return fail(project.error());
    auto folder = canonical_path(working_directory);
    if (!folder) return fail(folder.error());
    // stat on the resolved path confirms it is a directory, not a file inside the project.
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !lies_within(*folder, *project))
        return fail(std::string(kWorkingDirectoryOutsideProject));
    if (!is_plain_terminal(agent_id)) return fail(std::string(kWorkingDirectoryPlainTerminalsOnly));
    return {};
}

Unit spawn_pty(std::string session_id, std::string path, std::shared_ptr<host::Window> window, PtyManager& manager,
               Database& database, std::optional<bool> resume, std::optional<bool> skip_permissions,
               std::optional<std::string> startup_command, std::optional<std::string> initial_prompt,
               std::optional<std::string> shell_type, std::optional<std::string> claude_effort,
               std::optional<std::string> agent_id, std::optional<std::string> working_directory,
               std::optional<RuntimeTerminalMetadata> runtime_metadata, host::App& app) {
    // An empty project path is refused before any field is filled or checked.
    if (path.empty()) return fail(std::string(kEmptyProjectPath));
    PtySpawnRequest request;
    request.session_id = std::move(session_id);
    request.project_path = std::move(path);
    request.window_label = window->label();
    // Absent flags default to false.
    request.resume = resume.value_or(false);
    request.skip_permissions = skip_permissions.value_or(false);
    request.startup_command = std::move(startup_command);
    request.initial_prompt = std::move(initial_prompt);
    // An absent shell type defaults to "powershell", the type wants_shell_integration looks for.
    request.shell_type = shell_type.value_or("powershell");
    request.claude_effort = std::move(claude_effort);
    request.agent_id = std::move(agent_id);
    request.working_directory = std::move(working_directory);
    request.runtime_metadata = std::move(runtime_metadata);
    // Before the folders are looked at: a path cut short at a NUL would name another folder.
    if (auto checked = check_spawn_texts(request); !checked) return checked;
    // The working directory is checked only when one was given.
    if (request.working_directory) {
        if (auto checked = check_terminal_working_directory(request.project_path, *request.working_directory,
                                                            request.agent_id);
            !checked)
            return checked;
    }
    // The hook is installed only for known agent ids, and only when the manager provides the
    // service. A problem is sent as an event, the result of emit is ignored, and the spawn goes
    // on.
    if (request.agent_id && is_known_agent_id(*request.agent_id)) {
        const auto services = manager.spawn_services();
        if (services.install_agent_status_hook) {
            if (auto problem = agent_hook_problem(services.install_agent_status_hook(*request.agent_id))) {
                (void)app.emit(std::string(kAgentHookConfigurationFailedEvent),
                               write_json_of(AgentHookConfigurationFailedPayload{request.session_id, *request.agent_id,
                                                                                 *problem}));
            }
        }
    }
    // A proxy read failure fails the spawn; by then any hook install has already happened.
    auto proxy = resolve_stored_network_proxy(database);
    if (!proxy) return fail(proxy.error());
    request.proxy = std::move(*proxy);
    return manager.spawn_pty_session(app, std::move(request));
}

Unit set_runtime_runner_context(std::string project_path, std::optional<std::string> session_id, PtyManager& manager) {
    manager.set_runtime_runner_context(project_path, session_id);
    return {};
}

Result<ipc::Pending> pty_input(std::string session_id, std::string data, PtyManager& manager,
                               ipc::Answer<void> answer) {
    // A queuing failure is answered at once as an error. Otherwise the answer is copied into the
    // callback and settled with the writer's outcome, and Pending tells the IPC layer not to
    // answer now.
    auto completion = manager.queue_pty_input(session_id, std::move(data));
    if (!completion) return fail(completion.error());
    (*completion)->on_complete([answer](const Unit& outcome) mutable { answer.settle(outcome); });
    return ipc::Pending{};
}

// The window comes from the caller, not from an argument. Subscriptions are therefore keyed by the
// calling window's label, which unsubscribe, ack and the socket-detach cleanup also use.
Unit pty_output_subscribe(std::shared_ptr<host::Window> window, std::string subscription_id, PtyManager& manager) {
    return manager.pty_output_subscribe(window->label(), subscription_id);
}

Unit pty_output_unsubscribe(std::shared_ptr<host::Window> window, std::string subscription_id, PtyManager& manager) {
    manager.pty_output_unsubscribe(window->label(), subscription_id);
    return {};
}

Unit pty_output_ack(std::shared_ptr<host::Window> window, std::string subscription_id, std::uint64_t delivery_id,
                    PtyManager& manager) {
    manager.pty_output_ack(window->label(), subscription_id, delivery_id);
    return {};
}

// expected_instance_id is passed through unchanged; it is absent when the caller gave none.
Unit pty_resize(std::string session_id, std::uint16_t rows, std::uint16_t cols,
                std::optional<std::uint64_t> expected_instance_id, PtyManager& manager) {
    return manager.pty_resize(session_id, rows, cols, expected_instance_id);
}

Result<std::optional<PtyGridSize>> pty_get_size(std::string session_id, PtyManager& manager) {
    return manager.pty_get_size(session_id);
}

Unit close_pty(std::string session_id, PtyManager& manager) {
    manager.close_pty(session_id);
    return {};
}

Result<bool> is_session_active(std::string session_id, PtyManager& manager) {
    return manager.is_session_active(session_id);
}

// Each arg name is the camelCase key read from the call. The order of the descriptors must match
// the function's parameters, because they are bound by position.
void register_terminal_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("spawn_pty", spawn_pty, arg<std::string>("sessionId"), arg<std::string>("path"), calling_window(),
            state<PtyManager>("manager"), state<Database>("database"), arg<std::optional<bool>>("resume"),
            arg<std::optional<bool>>("skipPermissions"), arg<std::optional<std::string>>("startupCommand"),
            arg<std::optional<std::string>>("initialPrompt"), arg<std::optional<std::string>>("shellType"),
            arg<std::optional<std::string>>("claudeEffort"), arg<std::optional<std::string>>("agentId"),
            arg<std::optional<std::string>>("workingDirectory"),
            arg<std::optional<RuntimeTerminalMetadata>>("runtimeMetadata"), app_handle());
    t.sync("set_runtime_runner_context", set_runtime_runner_context, arg<std::string>("projectPath"),
           arg<std::optional<std::string>>("sessionId"), state<PtyManager>("manager"));
    // Input is handed to the session's writer thread through a bounded queue, in the order typed;
    // the call is answered when the writer has written it.
    t.sync("pty_input", pty_input, arg<std::string>("sessionId"), arg<std::string>("data"), state<PtyManager>("manager"),
           answer_later<void>());
    t.sync("pty_output_subscribe", pty_output_subscribe, calling_window(), arg<std::string>("subscriptionId"),
           state<PtyManager>("manager"));
    t.sync("pty_output_unsubscribe", pty_output_unsubscribe, calling_window(), arg<std::string>("subscriptionId"),
           state<PtyManager>("manager"));
    t.sync("pty_output_ack", pty_output_ack, calling_window(), arg<std::string>("subscriptionId"),
           arg<std::uint64_t>("deliveryId"), state<PtyManager>("manager"));
    // Resizing and reading the size are one ioctl each on the session's terminal, which never waits.
    t.sync("pty_resize", pty_resize, arg<std::string>("sessionId"), arg<std::uint16_t>("rows"),
           arg<std::uint16_t>("cols"), arg<std::optional<std::uint64_t>>("expectedInstanceId"),
           state<PtyManager>("manager"));
    t.sync("pty_get_size", pty_get_size, arg<std::string>("sessionId"), state<PtyManager>("manager"));
    // The session leaves the map at once; its process tree is ended on a teardown thread.
    t.sync("close_pty", close_pty, arg<std::string>("sessionId"), state<PtyManager>("manager"));
    t.sync("is_session_active", is_session_active, arg<std::string>("sessionId"), state<PtyManager>("manager"));
}

void connect_terminal_output_to_window_sockets(host::App& app) {
    // try_state lets a detach pass silently when no PtyManager is registered.
    app.on_socket_detached([](host::App& app, const std::string& label) {
        if (auto manager = app.try_state<PtyManager>()) manager->unsubscribe_window_output(label);
    });
}

}  // namespace mivora

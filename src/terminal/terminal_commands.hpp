#pragma once
// The terminal commands: starting sessions, their input, size and output subscriptions, closing
// them, and the runner terminal of a project.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "ipc/command_table.hpp"
#include "terminal/pty_manager.hpp"

namespace mivora {

class Database;

inline constexpr std::string_view kEmptyProjectPath = "项目路径不能为空";
inline constexpr std::string_view kWorkingDirectoryOutsideProject = "终端工作目录必须位于项目内";
inline constexpr std::string_view kWorkingDirectoryPlainTerminalsOnly = "自定义工作目录仅支持普通终端";
inline constexpr std::string_view kAgentHookConfigurationFailedEvent = "agent-hook-configuration-failed";

// The payload of "agent-hook-configuration-failed": the agent's status hook could not be made ready
// for a session that starts anyway.
struct AgentHookConfigurationFailedPayload {
    std::string session_id;
    std::string agent_id;
    std::string error;
};

template <>
struct JsonRecord<AgentHookConfigurationFailedPayload> {
    static constexpr std::string_view name = "AgentHookConfigurationFailedPayload";
    static constexpr auto fields = std::make_tuple(field("sessionId", &AgentHookConfigurationFailedPayload::session_id),
                                                   field("agentId", &AgentHookConfigurationFailedPayload::agent_id),
                                                   field("error", &AgentHookConfigurationFailedPayload::error));
};

Unit spawn_pty(std::string session_id, std::string path, std::shared_ptr<host::Window> window, PtyManager& manager,
               Database& database, std::optional<bool> resume, std::optional<bool> skip_permissions,
               std::optional<std::string> startup_command, std::optional<std::string> initial_prompt,
               std::optional<std::string> shell_type, std::optional<std::string> claude_effort,
               std::optional<std::string> agent_id, std::optional<std::string> working_directory,
               std::optional<RuntimeTerminalMetadata> runtime_metadata, host::App& app);

// The checks of a custom working folder: both paths made canonical, the folder a directory inside
// the project, and the terminal a plain one.
Unit check_terminal_working_directory(const std::string& project_path, const std::string& working_directory,
                                      const std::optional<std::string>& agent_id);

Unit set_runtime_runner_context(std::string project_path, std::optional<std::string> session_id, PtyManager& manager);

// Queues the input and returns at once; the call is answered when the session's writer thread has
// written it (or failed to), so no thread waits for a child that does not read.
Result<ipc::Pending> pty_input(std::string session_id, std::string data, PtyManager& manager,
                               ipc::Answer<void> answer);

Unit pty_output_subscribe(std::shared_ptr<host::Window> window, std::string subscription_id, PtyManager& manager);
Unit pty_output_unsubscribe(std::shared_ptr<host::Window> window, std::string subscription_id, PtyManager& manager);
Unit pty_output_ack(std::shared_ptr<host::Window> window, std::string subscription_id, std::uint64_t delivery_id,
                    PtyManager& manager);
Unit pty_resize(std::string session_id, std::uint16_t rows, std::uint16_t cols,
                std::optional<std::uint64_t> expected_instance_id, PtyManager& manager);
Result<std::optional<PtyGridSize>> pty_get_size(std::string session_id, PtyManager& manager);
Unit close_pty(std::string session_id, PtyManager& manager);
Result<bool> is_session_active(std::string session_id, PtyManager& manager);

void register_terminal_commands(ipc::CommandTable& t);

// Makes a window whose page lost its bridge socket (reload, crash) lose its terminal output
// subscription with the credit it held; the page subscribes again when it reconnects. Uses the
// PtyManager the application manages at the time.
void connect_terminal_output_to_window_sockets(host::App& app);

}  // namespace mivora

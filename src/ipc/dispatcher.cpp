/*
 * Builds the process's single command table and routes each incoming bridge call through it. The
 * table is made once, on the first call, by running every family's register function on one table;
 * afterwards it is only read. Each call is looked up by name and run inline or as a task according
 * to its row's kind, using the shared task runtime.
 */
#include "ipc/dispatcher.hpp"

#include "claude_rate_limits/claude_rate_limit_store.hpp"
#include "commands/agent_status/agent_status_commands.hpp"
#include "commands/application_update/application_update.hpp"
#include "commands/background/background_commands.hpp"
#include "commands/explorer/explorer_commands.hpp"
#include "commands/window/window_commands.hpp"
#include "commands/network_proxy/network_proxy_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/terminal/terminal_commands.hpp"
#include "commands/terminal_recovery/terminal_recovery_commands.hpp"
#include "commands/workspace_recovery/workspace_recovery_commands.hpp"

namespace mivora {

const ipc::CommandTable& command_table() {
    // A function-local static is initialised once even when first reached from several threads.
    // Registration order is the order of the rows, and find scans them front to back, so if two
    // families registered the same name the earlier one here would win.
    static const ipc::CommandTable table = [] {
        ipc::CommandTable t;
        register_terminal_commands(t);
        register_workspace_recovery_commands(t);
        register_runner_output_commands(t);
        register_terminal_recovery_commands(t);
        register_background_commands(t);
        register_explorer_commands(t);
        register_agent_status_commands(t);
        register_settings_commands(t);
        register_claude_rate_limit_commands(t);
        register_network_proxy_commands(t);
        register_application_update_commands(t);
        register_window_commands(t);
        return t;
    }();
    return table;
}

bool dispatch_ipc_command(shell::Invocation& invocation) {
    // False means no row has this name; the invocation is then left unanswered and unchanged for
    // the caller to handle.
    return command_table().dispatch(invocation, TaskRuntime::shared());
}

}  // namespace mivora

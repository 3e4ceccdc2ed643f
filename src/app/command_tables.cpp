#include "app/command_tables.hpp"

#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "agents/agent_cli_commands.hpp"
#include "agents/agent_status_commands.hpp"
#include "agents/hook_catalog/claude_hook_commands.hpp"
#include "agents/hook_catalog/agent_hook_commands.hpp"
#include "agents/session_titles/session_title_commands.hpp"
#include "agents/hook_install/agent_hook_install_commands.hpp"
#include "features/application_update/application_update.hpp"
#include "features/background/background_commands.hpp"
#include "features/file_manager_menu/file_manager_menu_commands.hpp"
#include "features/project_windows/window_commands.hpp"
#include "features/network_proxy/network_proxy_commands.hpp"
#include "features/settings/database_notice.hpp"
#include "features/settings/settings_commands.hpp"
#include "terminal/session_process_cleanup.hpp"
#include "terminal/terminal_commands.hpp"
#include "features/recovery/terminal_recovery_commands.hpp"
#include "features/recovery/workspace_recovery_commands.hpp"
#include "features/remote_notifications/remote_notification_commands.hpp"

namespace mivora {

const ipc::CommandTable& command_table() {
    static const ipc::CommandTable table = [] {
        ipc::CommandTable t;
        register_terminal_commands(t);
        register_session_process_cleanup_commands(t);
        register_workspace_recovery_commands(t);
        register_runner_output_commands(t);
        register_terminal_recovery_commands(t);
        register_background_commands(t);
        register_explorer_commands(t);
        register_agent_status_commands(t);
        register_claude_hook_commands(t);
        register_agent_hook_commands(t);
        register_agent_hook_install_commands(t);
        register_session_title_commands(t);
        register_agent_cli_commands(t);
        register_settings_commands(t);
        register_database_notice_commands(t);
        register_claude_rate_limit_commands(t);
        register_network_proxy_commands(t);
        register_application_update_commands(t);
        register_window_commands(t);
        register_remote_notification_commands(t);
        return t;
    }();
    return table;
}

bool dispatch_ipc_command(host::Invocation& invocation) {
    return command_table().dispatch(invocation, TaskRuntime::shared());
}

}  // namespace mivora

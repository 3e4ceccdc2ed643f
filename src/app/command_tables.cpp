/*
 * Builds the one table through which the host dispatches IPC commands, by having each command
 * family add its rows, and routes each host invocation into it. The table is a function-local
 * static, so it is filled on the first call to command_table and shared by every later call.
 * dispatch_ipc_command goes through that same call, so the first dispatch builds the table if
 * nothing built it earlier. Building is a single pass with no state beyond the table itself, apart
 * from the project-config migration hook that is set along the way.
 */
#include "app/command_tables.hpp"

#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "agents/rate_limits/usage_quota_commands.hpp"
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
#include "features/scheduler/scheduler_commands.hpp"
#include "features/terminal_extras/terminal_extras_commands.hpp"
#include "features/agent_usage/agent_usage_overview.hpp"
#include "features/skills/skill_commands.hpp"
#include "features/skill_editor/skill_editor_commands.hpp"
#include "features/git/git_commands.hpp"
#include "features/git_conflicts/git_conflict_commands.hpp"
#include "features/commit_message/commit_message_commands.hpp"
#include "features/mcp_servers/mcp_server_commands.hpp"
#include "features/claude_config/claude_config_commands.hpp"
#include "features/quick_commands/command_library_commands.hpp"
#include "features/quick_commands/quick_command_commands.hpp"
#include "features/quick_commands/project_config_files.hpp"
#include "app/brand_migration.hpp"
#include "features/file_tree/file_tree_commands.hpp"
#include "features/project_icon/project_icon_commands.hpp"
#include "features/voice/voice_commands.hpp"
#include "features/skill_marketplace/marketplace_commands.hpp"
#include "features/content_search/content_search_commands.hpp"
#include "features/search_index/index_commands.hpp"
#include "features/remote/remote_hosts.hpp"
#include "features/remote/remote_rpc.hpp"

namespace mivora {

const ipc::CommandTable& command_table() {
    // The immediately invoked lambda fills a local table and returns it, so the static is
    // initialised once; C++ makes concurrent first callers wait for that one initialisation
    // instead of each building a table of their own.
    static const ipc::CommandTable table = [] {
        ipc::CommandTable t;
        // The order of these calls is the dispatch order, so moving a call changes the order in
        // which rows are tried.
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
        register_usage_quota_commands(t);
        register_network_proxy_commands(t);
        register_application_update_commands(t);
        register_window_commands(t);
        register_remote_notification_commands(t);
        register_terminal_extras_commands(t);
        register_agent_usage_commands(t);
        register_skill_commands(t);
        register_skill_editor_commands(t);
        register_git_commands(t);
        register_git_conflict_commands(t);
        register_commit_message_commands(t);
        register_claude_config_commands(t);
        register_mcp_server_commands(t);
        register_file_tree_commands(t);
        register_project_icon_commands(t);
        scheduler::register_scheduler_commands(t);
        register_voice_commands(t);
        register_skill_marketplace_commands(t);
        register_command_library_commands(t);
        register_quick_command_commands(t);
        // This is not a registration: it hands migrate_legacy_project_config to the quick-command
        // project-config code. Because it sits inside the initialiser, it runs exactly once, when
        // the table is first built, and so before any command is dispatched through this table.
        set_project_config_migration(migrate_legacy_project_config);
        register_content_search_commands(t);
        register_search_index_commands(t);
        register_remote_host_commands(t);
        register_remote_connection_commands(t);
        return t;
    }();
    return table;
}

bool dispatch_ipc_command(host::Invocation& invocation) {
    // Each call goes through command_table(), so every invocation sees the same static table, and
    // the process-wide TaskRuntime is passed on to the table's dispatch.
    return command_table().dispatch(invocation, TaskRuntime::shared());
}

}  // namespace mivora

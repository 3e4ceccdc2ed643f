#include "agents/hook_catalog/claude_default_hooks.hpp"

namespace mivora {

Result<HookStatus> check_claude_hook_status() { return fail("check_claude_hook_status is not built yet"); }
Result<HookStatus> configure_claude_hook() { return fail("configure_claude_hook is not built yet"); }
Result<HookCatalog> repair_claude_hooks(const std::string&, const std::optional<std::string>&) {
    return fail("repair_claude_hooks is not built yet");
}
Result<WorkspaceHookMigrationResult> migrate_workspace_claude_hooks(const std::string&) {
    return fail("migrate_workspace_claude_hooks is not built yet");
}

}  // namespace mivora

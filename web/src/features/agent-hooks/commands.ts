// Wrappers of the hook commands of the settings page.
import { invoke, listen } from "../../bridge";
import type { AgentHookStatus, HookAgent, HookCatalog, HookDetail, WorkspaceHookMigrationResult } from "./agentHooks";

export const agentHookCommands = {
    list: (agent: HookAgent, projectPath: string | null) => invoke<HookCatalog>("list_agent_hooks", { agent, projectPath }),
    detail: (agent: HookAgent, scope: string, id: string, projectPath: string | null) =>
        invoke<HookDetail>("get_agent_hook_detail", { agent, scope, id, projectPath }),
    deleteClaude: (scope: string, id: string, projectPath: string | null) => invoke<null>("delete_claude_hook", { scope, id, projectPath }),
    repair: (agent: HookAgent, projectPath: string | null) => invoke<HookCatalog>("repair_agent_hooks", { agent, scope: "user", projectPath }),
    migrate: (projectPath: string) => invoke<WorkspaceHookMigrationResult>("migrate_workspace_claude_hooks", { projectPath }),
    ensureStatusHook: (agentId: HookAgent) => invoke<AgentHookStatus>("ensure_agent_status_hook", { agentId }),
    openPath: (path: string) => invoke<null>("open_in_explorer", { path }),
    onAgentStatus: (handler: (payload: unknown) => void) => listen("agent-status", handler),
};

export type AgentHookCommands = typeof agentHookCommands;

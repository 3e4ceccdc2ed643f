// Wrappers of the application's workspace-recovery commands.
import { invoke } from "../../bridge";
import type { WorkspaceRecoveryPayload } from "./recoveryPayload";

export function readWorkspaceRecovery(projectPath: string): Promise<unknown> {
    return invoke<unknown>("read_workspace_recovery", { projectPath });
}

export function saveWorkspaceRecovery(projectPath: string, payload: WorkspaceRecoveryPayload): Promise<unknown> {
    return invoke<unknown>("save_workspace_recovery", { projectPath, payload });
}

export function getWorkspaceRestoreEnabled(): Promise<boolean> {
    return invoke<boolean>("get_workspace_restore_enabled", {});
}

export function setWorkspaceRestoreEnabled(enabled: boolean): Promise<unknown> {
    return invoke<unknown>("set_workspace_restore_enabled", { enabled });
}

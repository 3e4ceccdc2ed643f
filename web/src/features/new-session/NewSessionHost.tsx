// The window's new-session dialog, wired to the window: opened by the "newSession" shortcut (and by
// the buttons that call openNewSessionDialog), fed by the settings in the store, the cached agent
// inspection and the agents' usage reads.
import { useMemo } from "react";
import { useAppStore } from "../../app/appStores";
import { useShortcut } from "../../app/useShortcut";
import { invoke } from "../../bridge";
import { permissionDefaultsFrom } from "../../agents/agentPermissions";
import { agentCliInspection } from "../../agents/agentCliInspection";
import { requestAgentsSettingsPage } from "../settings/settingsNavigation";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import type { QuotaAgent } from "./launcherQuota";
import { NewSessionDialog, type NewSessionCreateRequest, type NewSessionDialogDeps } from "./NewSessionDialog";
import { closeNewSessionDialog, openNewSessionDialog, useNewSessionDialogState } from "./newSessionDialogState";

/** Reads an agent's usage snapshot; Claude's needs one of its sessions. */
export function readLauncherQuota(agent: QuotaAgent, claudeSessionId: string | null): Promise<unknown> {
    switch (agent) {
        case "claude":
            return invoke<unknown>("get_claude_rate_limits", { sessionId: claudeSessionId, forceRefresh: false });
        case "codex":
            return invoke<unknown>("get_codex_rate_limits", { forceRefresh: false });
        case "antigravity":
            return invoke<unknown>("get_antigravity_usage", { forceRefresh: false });
        case "qoder":
            return invoke<unknown>("get_qoder_usage", { forceRefresh: false });
    }
}

const windowDeps: NewSessionDialogDeps = {
    inspection: agentCliInspection(),
    readQuota: readLauncherQuota,
    copy: (text) => navigator.clipboard.writeText(text),
    newId: () => crypto.randomUUID(),
    now: () => Date.now(),
};

/** Asks for the settings' "agents" page and opens the settings tab. */
export function openAgentSettingsPage(openSettingsTab: () => void): void {
    requestAgentsSettingsPage(window, openSettingsTab);
}

export interface NewSessionHostProps {
    projectPath: string;
    sessions: readonly WorkspaceSession[];
    onCreate(request: NewSessionCreateRequest): Promise<unknown>;
    onOpenSettingsTab(): void;
    deps?: NewSessionDialogDeps;
}

export function NewSessionHost(props: NewSessionHostProps) {
    const open = useNewSessionDialogState((state) => state.open);
    const opening = useNewSessionDialogState((state) => state.opening);
    const defaultAgentId = useAppStore((state) => state.defaultAgentId);
    const storedPermissions = useAppStore((state) => state.agentPermissionDefaults);
    const permissionDefaults = useMemo(() => permissionDefaultsFrom(storedPermissions), [storedPermissions]);
    const claudeSessionId = props.sessions.find((session) => session.agentId === "claude" && session.archived !== true)?.id ?? null;
    useShortcut("newSession", (event) => {
        event.preventDefault();
        openNewSessionDialog();
    });
    return (
        <NewSessionDialog
            open={open}
            opening={opening}
            projectPath={props.projectPath}
            claudeSessionId={claudeSessionId}
            defaultAgentId={defaultAgentId}
            permissionDefaults={permissionDefaults}
            deps={props.deps ?? windowDeps}
            onCreate={props.onCreate}
            onOpenAgentSettings={() => {
                closeNewSessionDialog();
                openAgentSettingsPage(props.onOpenSettingsTab);
            }}
            onClose={closeNewSessionDialog}
        />
    );
}

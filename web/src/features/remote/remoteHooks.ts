// React access to the window's remote workspace, and the texts it shows for states and errors.
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { Translate } from "../../i18n";
import { remoteWorkspace } from "./remoteWorkspaceStore";
import type { RemoteWorkspaceState } from "./remoteWorkspaceStore";
import { CONNECTING_STATES, connectionLabel, type RemoteAgentId } from "./remoteModel";

export function useRemote<T>(select: (state: RemoteWorkspaceState) => T): T {
    return useStore(remoteWorkspace().store, select);
}

/** The host's connection flags; compared member by member, so equal flags draw nothing again. */
export function useHostState(hostId: string) {
    return useStore(remoteWorkspace().store, useShallow((state: RemoteWorkspaceState) => hostState(state, hostId)));
}

export function agentName(t: Translate, agentId: RemoteAgentId): string {
    if (agentId === "codex") return "Codex";
    if (agentId === "claude") return "Claude Code";
    return t("remote.sessions.shell");
}

export function stateLabel(t: Translate, state: RemoteWorkspaceState, hostId: string): string {
    const label = connectionLabel(state.connections[hostId]?.state ?? "disconnected", state.reconnectAttempts[hostId] ?? 0);
    return t(label.key, label.attempt === undefined ? {} : { attempt: label.attempt });
}

export function hostState(state: RemoteWorkspaceState, hostId: string) {
    const current = state.connections[hostId]?.state ?? "disconnected";
    return {
        state: current,
        connected: current === "connected",
        connecting: CONNECTING_STATES.has(current),
        reconnecting: (state.reconnectAttempts[hostId] ?? 0) > 0 && current !== "connected" && !CONNECTING_STATES.has(current),
    };
}

/** The error's text: translated when it is a key. */
export function errorLabel(t: Translate, text: string): string {
    return text.startsWith("remote.") ? t(text) : text;
}

export const AGENT_GUIDES: Record<"codex" | "claude", { guide: string; install: string; signIn: string }> = {
    codex: { guide: "https://developers.openai.com/codex/cli", install: "npm install -g @openai/codex", signIn: "codex login --device-auth" },
    claude: {
        guide: "https://docs.anthropic.com/en/docs/claude-code/setup",
        install: "curl -fsSL https://claude.ai/install.sh | bash",
        signIn: "claude auth login",
    },
};

// Wrappers of the application's session-title commands.
import { invoke } from "../../../bridge";

/** A title for an agent session's first prompt, made by the application. */
export function generateSessionTitle(prompt: string, path: string): Promise<unknown> {
    return invoke<unknown>("generate_session_title", { prompt, path, sessionKind: "agent" });
}

/** Codex's own names of its conversations: conversation id → name, for those that have one. */
export function readCodexSessionTitles(sessionIds: string[]): Promise<unknown> {
    return invoke<unknown>("read_codex_session_titles", { sessionIds });
}

// A session's shown name from its title candidates, and what the first prompt, a rename, a
// generated title and a retry change of them. Every change goes through `titlePatch`, so `name`
// and `titleSource` always follow the candidates.
import { isPlainShell } from "../../../terminal/shells";
import type { SessionTitleGeneration, SessionTitleSource, WorkspaceSession } from "../sessionTypes";
import { cleanTitle } from "./titleCleaning";

export const TITLE_PROMPT_MAX_CHARS = 4096;
/** Codex names its conversations itself: its generation waits this long for that name first. */
export const CODEX_GENERATION_DEFERRAL_MS = 60_000;

export type TitleFields = Pick<
    WorkspaceSession,
    "name" | "agentId" | "agentSessionId" | "titleSource" | "manualTitle" | "temporaryTitle" | "firstPromptTitle" | "generatedTitle" | "nativeTitle" | "titleGeneration"
>;

function text(value: string | null | undefined): string | null {
    return typeof value === "string" && value.trim() !== "" ? value : null;
}

/** The user named the session (a rename, or a name typed in the new-session dialog). */
export function hasManualTitle(session: Pick<TitleFields, "titleSource" | "manualTitle">): boolean {
    return text(session.manualTitle) !== null || session.titleSource === "manual";
}

/** Codex's own name of the session's conversation, when it is for the conversation the session
 * holds now. */
export function nativeTitleOf(session: Pick<TitleFields, "agentId" | "agentSessionId" | "nativeTitle">): string | null {
    const native = session.nativeTitle;
    if (session.agentId !== "codex" || native == null || !session.agentSessionId || native.sessionId !== session.agentSessionId) return null;
    return text(native.title);
}

/** Manual title, else the agent's native title, else the generated, else the temporary title,
 * else the name as it is. */
export function effectiveName(session: TitleFields): { name: string; titleSource: SessionTitleSource } {
    const manual = text(session.manualTitle);
    if (manual !== null) return { name: manual, titleSource: "manual" };
    if (session.titleSource === "manual") return { name: session.name, titleSource: "manual" };
    const automatic = nativeTitleOf(session) ?? text(session.generatedTitle) ?? text(session.temporaryTitle);
    if (automatic !== null) return { name: automatic, titleSource: "auto" };
    return { name: session.name, titleSource: session.titleSource ?? "default" };
}

/** `patch` with the name and title source it leads to. */
export function titlePatch(session: WorkspaceSession, patch: Partial<WorkspaceSession>): Partial<WorkspaceSession> {
    const next = { ...session, ...patch };
    return { ...patch, ...effectiveName(next) };
}

/** The first prompt of a session was submitted: a temporary title from it and, for agents, a
 * pending generation (Codex's deferred). Null when nothing changes: the title is the user's or
 * the agent's own, a generation is under way or done, or a shell already has its title. */
export function firstPromptPatch(session: WorkspaceSession, prompt: string, now: number): Partial<WorkspaceSession> | null {
    if (hasManualTitle(session) || nativeTitleOf(session) !== null) return null;
    const generation = session.titleGeneration;
    if (generation != null && generation.status !== "failed") return null;
    const title = cleanTitle(prompt, "prompt");
    if (isPlainShell(session.agentId)) {
        if (title === null || text(session.temporaryTitle) !== null) return null;
        return titlePatch(session, { temporaryTitle: title });
    }
    const trimmed = prompt.trim();
    if (trimmed === "") return null;
    const titleGeneration: SessionTitleGeneration = {
        prompt: Array.from(trimmed).slice(0, TITLE_PROMPT_MAX_CHARS).join(""),
        status: "pending",
        attempts: 0,
        requestId: null,
        notBefore: session.agentId === "codex" ? now + CODEX_GENERATION_DEFERRAL_MS : null,
        nextRetryAt: null,
        error: null,
    };
    const titles = title === null ? {} : { temporaryTitle: title, firstPromptTitle: title };
    return titlePatch(session, { ...titles, titleGeneration });
}

/** A rename by the user: the title is theirs from now on. Null for a blank name. */
export function renamePatch(session: WorkspaceSession, name: string): Partial<WorkspaceSession> | null {
    const manualTitle = name.trim();
    if (manualTitle === "") return null;
    return titlePatch(session, { manualTitle, titleSource: "manual" });
}

/** Why "retry the title" is offered disabled, or hidden. */
export type TitleRetryState = { shown: false } | { shown: true; enabled: boolean; lastError: string | null };

/** Retry is shown when the title is automatic and something to make a title from exists, and is
 * disabled while a generation waits or runs. Plain shells keep the title of their first command:
 * no title is generated for them. */
export function titleRetryState(session: WorkspaceSession): TitleRetryState {
    if (isPlainShell(session.agentId) || hasManualTitle(session) || nativeTitleOf(session) !== null) return { shown: false };
    const generation = session.titleGeneration;
    if (generation == null && text(session.firstPromptTitle) === null && text(session.temporaryTitle) === null) return { shown: false };
    const busy = generation?.status === "pending" || generation?.status === "generating";
    return { shown: true, enabled: !busy, lastError: generation?.error ?? null };
}

/** Re-arms the generation with the stored prompt (or the temporary or first-prompt title); null
 * when retry is not offered or there is nothing to ask with. */
export function retryPatch(session: WorkspaceSession): Partial<WorkspaceSession> | null {
    const state = titleRetryState(session);
    if (!state.shown || !state.enabled) return null;
    const prompt = text(session.titleGeneration?.prompt) ?? text(session.temporaryTitle) ?? text(session.firstPromptTitle);
    if (prompt === null) return null;
    return {
        titleGeneration: { prompt, status: "pending", attempts: 0, requestId: null, notBefore: null, nextRetryAt: null, error: null },
    };
}

// Starting terminal sessions: a new agent session from the new-session dialog, a new plain shell,
// and relaunching an existing session (restart from its tab, resume when stopped, automatic
// restore after the window came back). The session record lives in the window's store; this
// module only moves it through "starting" to "waiting" or to its failure.
import { withFallbackTexts } from "../../i18n";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { AgentPermissionDefaults } from "../../agents/agentPermissions";
import { agentProfile, agentProfileOf, isAgentId } from "../../agents/agentProfiles";
import { isValidConversationId, newSessionSpawnArgs, relaunchSpawnArgs, resumePlanFor, type RelaunchPlan } from "../../terminal/launchCommand";
import { cleanupSessionProcess, closePty, spawnPty, type SpawnPtyArgs } from "../../terminal/commands";
import { isPlainShell, type ShellId } from "../../terminal/shells";
import { waitForTerminalView } from "../../terminal/viewReadiness";
import type { SessionPresentation, SessionStoreAccess, SessionTitleSource, WorkspaceSession } from "./sessionTypes";
import { firstPromptPatch } from "./titles/sessionTitles";

export interface LaunchCommands {
    spawnPty(args: SpawnPtyArgs): Promise<unknown>;
    closePty(sessionId: string): Promise<unknown>;
    cleanupSessionProcess(sessionId: string): Promise<unknown>;
}

export interface LaunchNotice {
    title: string;
    description?: string;
}

export interface SessionLauncherDeps {
    store: SessionStoreAccess;
    /** `agentPermissionDefaults` of the settings. */
    permissionDefaults(): AgentPermissionDefaults;
    /** Waits until the session's terminal view is ready (15 s at most). */
    waitForView?(sessionId: string, signal?: AbortSignal): Promise<void>;
    /** Waits until the window's output subscription is in place (renewed after a lost connection);
     * no wait when absent. */
    outputReady?(): Promise<void>;
    /** Called once a new session is in the store, before its process starts (to open its tab). */
    onSessionAdded?(session: WorkspaceSession, request: AgentSessionRequest | ShellSessionRequest): void;
    commands?: LaunchCommands;
    /** Shows a failure to the user; an error toast by default. */
    notifyError?(notice: LaunchNotice): void;
    now?(): number;
    newId?(): string;
}

export interface AgentSessionRequest {
    projectPath: string | null;
    agentId: string;
    name: string;
    /** The prompt typed in the dialog. */
    prompt?: string | null;
    /** The dialog's options; `permissionDefaults()` when absent. */
    permissions?: AgentPermissionDefaults | null;
    titleSource?: SessionTitleSource;
    presentation?: SessionPresentation;
    /** The new session's id, when the caller already showed what it launches (the dialog's command
     * preview names it); a new one otherwise. */
    sessionId?: string;
}

export interface ShellSessionRequest {
    projectPath: string | null;
    shell: ShellId;
    /** The shell's menu text; the session is named after it and the time. */
    menuText: string;
    /** Open the new tab split next to this tab (for the caller's `onSessionAdded`). */
    splitNextToTabId?: string | null;
    presentation?: SessionPresentation;
    /** The tab's name instead of the menu text and the time. */
    name?: string;
    /** Where the shell starts (inside the project); the project folder when absent. */
    workingDirectory?: string | null;
    /** A line the shell runs first. */
    startupCommand?: string | null;
}

export type RelaunchMode = "restart" | "resume" | "auto";

export interface RelaunchOptions {
    /** Aborts the attempt (its tab disappeared). */
    signal?: AbortSignal;
}

const text = withFallbackTexts({
    "newSession.createFailed": "创建会话失败：{{error}}",
    "tabBar.restartSessionRestoreFailed": "无法恢复此会话的对话，会话未重新启动。",
    "sidebar.codexSessionRestoreFailedTitle": "无法恢复 Codex 会话",
    "sidebar.codexSessionBindingConflict": "此 Codex 对话已关联到项目中的另一个会话。",
});

const defaultCommands: LaunchCommands = { spawnPty, closePty, cleanupSessionProcess };

function commandsOf(deps: SessionLauncherDeps): LaunchCommands {
    return deps.commands ?? defaultCommands;
}

function notify(deps: SessionLauncherDeps, notice: LaunchNotice): void {
    if (deps.notifyError) deps.notifyError(notice);
    else showToast.error({ title: notice.title, description: notice.description });
}

function newId(deps: SessionLauncherDeps): string {
    if (deps.newId) return deps.newId();
    return crypto.randomUUID();
}

function now(deps: SessionLauncherDeps): number {
    return deps.now ? deps.now() : Date.now();
}

function clock(ms: number): string {
    const date = new Date(ms);
    const two = (value: number) => String(value).padStart(2, "0");
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** A record in "starting", not yet active, with nothing of its past. */
function startingSession(fields: Pick<WorkspaceSession, "id" | "path" | "name" | "createdAt" | "agentId" | "ephemeral" | "hasPromptHistory" | "presentation" | "titleSource" | "launchConfigSnapshot" | "agentSessionId">): WorkspaceSession {
    const { id, path, name, createdAt, agentId, ephemeral, hasPromptHistory, presentation, titleSource, launchConfigSnapshot, agentSessionId } = fields;
    return {
        id,
        path,
        name,
        createdAt,
        agentId,
        isActive: false,
        status: "starting",
        statusRevision: 0,
        unreadCount: 0,
        pinned: false,
        archived: false,
        ephemeral,
        hasPromptHistory,
        presentation,
        titleSource,
        launchConfigSnapshot,
        agentSessionId,
        workspaceRestorePending: false,
        exitCode: null,
    };
}

function viewWaiter(deps: SessionLauncherDeps): (sessionId: string, signal?: AbortSignal) => Promise<void> {
    return deps.waitForView ?? ((id, abort) => waitForTerminalView(id, undefined, abort));
}

/** Waits for the window's output subscription; one that failed only delays nothing further. */
async function outputReady(deps: SessionLauncherDeps): Promise<void> {
    if (deps.outputReady === undefined) return;
    await deps.outputReady().catch((error: unknown) => console.warn("Starting the session without its output subscription:", error));
}

/** Runs spawn_pty for a session just added to the store. On failure the session is removed and
 * the failure shown; when the session left the store meanwhile the new process is closed again.
 * The process starts once the session's view is connected and the window's output subscription is
 * in place: the application drops output that no view of the window has subscribed to, and a shell
 * prints its first prompt within milliseconds. A view that never becomes ready only delays the
 * start. */
async function startNewSession(
    deps: SessionLauncherDeps,
    session: WorkspaceSession,
    args: SpawnPtyArgs,
    onStarted: Partial<WorkspaceSession>,
): Promise<WorkspaceSession | null> {
    const commands = commandsOf(deps);
    await viewWaiter(deps)(session.id).catch((error: unknown) => console.warn("Starting the session without its view:", error));
    await outputReady(deps);
    if (deps.store.get(session.id) === undefined) return null;
    try {
        await commands.spawnPty(args);
    } catch (error) {
        deps.store.remove(session.id);
        notify(deps, { title: text("newSession.createFailed", { error: errorText(error) }) });
        return null;
    }
    if (deps.store.get(session.id) === undefined) {
        await commands.closePty(session.id).catch(() => undefined);
        return null;
    }
    deps.store.update(session.id, { isActive: true, ...onStarted });
    return deps.store.get(session.id) ?? null;
}

let creatingAgentSession = false;

/** A new agent session from the new-session dialog. Ignored (null) without a project or while
 * another creation runs. */
export async function createAgentSession(deps: SessionLauncherDeps, request: AgentSessionRequest): Promise<WorkspaceSession | null> {
    const projectPath = request.projectPath;
    if (!projectPath || creatingAgentSession) return null;
    creatingAgentSession = true;
    try {
        if (!isAgentId(request.agentId)) {
            notify(deps, { title: text("newSession.createFailed", { error: `unsupported agent: ${request.agentId}` }) });
            return null;
        }
        const agentId = request.agentId;
        const permissions = request.permissions ?? deps.permissionDefaults();
        const id = request.sessionId ?? newId(deps);
        const createdAt = now(deps);
        const built = newSessionSpawnArgs({ sessionId: id, projectPath, name: request.name, agentId, permissions, initialPrompt: request.prompt ?? "" });
        if (!built.ok) {
            notify(deps, { title: text("newSession.createFailed", { error: built.error }) });
            return null;
        }
        const hasPrompt = built.args.initialPrompt !== null;
        const { quirks, launch } = agentProfile(agentId);
        const started: WorkspaceSession = {
            ...startingSession({
                id,
                path: projectPath,
                name: request.name,
                createdAt,
                agentId,
                ephemeral: false,
                hasPromptHistory: hasPrompt,
                presentation: request.presentation ?? "workspace",
                titleSource: request.titleSource ?? "default",
                launchConfigSnapshot: { agentId, permissions, shellType: "powershell", capturedAt: createdAt },
                agentSessionId: quirks.conversationNamedAfterSession ? id : null,
            }),
            // Remembered, so that a relaunch launches the agent the same way.
            ...launch.remember(permissions),
        };
        // The dialog's prompt is the session's first: it names the session until its title is made.
        const session: WorkspaceSession = hasPrompt ? { ...started, ...firstPromptPatch(started, request.prompt ?? "", createdAt) } : started;
        deps.store.add(session);
        deps.onSessionAdded?.(session, request);
        const runningAtOnce = quirks.runsWithInitialPrompt && hasPrompt;
        return await startNewSession(deps, session, built.args, runningAtOnce ? { status: "running", lastActivityAt: now(deps) } : { status: "waiting" });
    } finally {
        creatingAgentSession = false;
    }
}

/** A new plain shell, named after the shell's menu text and the time. */
export async function createShellSession(deps: SessionLauncherDeps, request: ShellSessionRequest): Promise<WorkspaceSession | null> {
    const projectPath = request.projectPath;
    if (!projectPath) return null;
    const id = newId(deps);
    const createdAt = now(deps);
    const name = request.name ?? `${request.menuText} ${clock(createdAt)}`;
    const built = newSessionSpawnArgs({ sessionId: id, projectPath, name, agentId: request.shell, permissions: deps.permissionDefaults() });
    if (!built.ok) return null;
    if (request.workingDirectory) built.args.workingDirectory = request.workingDirectory;
    if (request.startupCommand) built.args.startupCommand = request.startupCommand;
    const session = startingSession({
        id,
        path: projectPath,
        name,
        createdAt,
        agentId: request.shell,
        ephemeral: true,
        hasPromptHistory: false,
        presentation: request.presentation ?? "workspace",
        titleSource: request.name ? "manual" : "default",
        launchConfigSnapshot: { agentId: request.shell, permissions: deps.permissionDefaults(), shellType: request.shell, capturedAt: createdAt },
        agentSessionId: null,
    });
    deps.store.add(session);
    deps.onSessionAdded?.(session, request);
    return startNewSession(deps, session, built.args, { status: "waiting" });
}

const relaunching = new Set<string>();

type PlanChoice = { ok: true; plan: RelaunchPlan } | { ok: false; notice: LaunchNotice };

function choosePlan(deps: SessionLauncherDeps, session: WorkspaceSession, mode: RelaunchMode): PlanChoice {
    const restartFailed = (reason: string): PlanChoice => ({ ok: false, notice: { title: text("tabBar.restartSessionRestoreFailed"), description: reason } });
    // A plain shell has no conversation: it always starts afresh (restored shells show their saved
    // screen first).
    if (isPlainShell(session.agentId)) {
        return session.archived ? restartFailed("unsupported-session") : { ok: true, plan: { kind: "start-empty", conversationId: null } };
    }
    const resumable = {
        id: session.id,
        agentId: session.agentId,
        archived: session.archived,
        ephemeral: session.ephemeral,
        conversationId: session.agentSessionId ?? null,
        hasPromptHistory: session.hasPromptHistory,
    };
    const quirks = agentProfileOf(session.agentId)?.quirks;
    const strict = quirks?.strictResume ?? null;
    if (strict !== null || mode === "auto") {
        const plan = resumePlanFor(resumable);
        if (plan.kind === "unavailable") {
            if (strict === null) return restartFailed(plan.reason);
            const key = mode === "restart" ? "tabBar.restartSessionRestoreFailed" : strict.failedTitleKey;
            return { ok: false, notice: { title: text(key), description: plan.reason } };
        }
        if (strict !== null && plan.kind === "resume-exact") {
            const bound = deps.store
                .list(session.path)
                .some((other) => other.id !== session.id && other.agentId === session.agentId && !other.archived && other.agentSessionId === plan.conversationId);
            if (bound) return { ok: false, notice: { title: text(strict.bindingConflictKey) } };
        }
        return { ok: true, plan };
    }
    if (session.archived) return restartFailed("unsupported-session");
    const id = session.agentSessionId ?? "";
    if (id !== "" && !isValidConversationId(id)) return restartFailed("missing-conversation-id");
    const plan = resumePlanFor({ ...resumable, ephemeral: false });
    if (plan.kind !== "unavailable") return { ok: true, plan };
    if (plan.reason !== "missing-conversation-id" || id !== "") return restartFailed(plan.reason);
    // No conversation id is known.
    if (session.hasPromptHistory && mode === "restart" && quirks?.restartNeedsConversationId === true) return restartFailed("missing-conversation-id");
    if (session.hasPromptHistory && quirks?.continuesLatestConversation === true) return { ok: true, plan: { kind: "continue" } };
    return { ok: true, plan: { kind: "start-empty", conversationId: null } };
}

function cancelledError(): Error {
    return new Error("Session relaunch cancelled");
}

/** The session is no longer the one this attempt was for. */
function drifted(session: WorkspaceSession, current: WorkspaceSession | undefined): boolean {
    return current === undefined || current.agentId !== session.agentId || current.archived === true;
}

/** Relaunches an existing session's process. Resolves true when the new process runs; false when
 * the relaunch was refused, failed or dropped. Failures of a relaunch the user asked for are shown;
 * automatic ones only set the session's status. */
export async function relaunchSession(deps: SessionLauncherDeps, sessionId: string, mode: RelaunchMode, options: RelaunchOptions = {}): Promise<boolean> {
    const { store } = deps;
    const session = store.get(sessionId);
    if (session === undefined || session.status === "starting" || relaunching.has(sessionId)) return false;
    if (session.isActive && mode !== "restart") return false;
    const automatic = mode === "auto";
    const signal = options.signal;
    if (signal?.aborted) return false;

    const choice = choosePlan(deps, session, mode);
    if (!choice.ok) {
        if (!automatic) notify(deps, choice.notice);
        return false;
    }
    const built = relaunchSpawnArgs(session, choice.plan, deps.permissionDefaults());
    if (!built.ok) {
        if (!automatic) notify(deps, { title: text("tabBar.restartSessionRestoreFailed"), description: built.error });
        return false;
    }

    relaunching.add(sessionId);
    const commands = commandsOf(deps);
    const previous = { status: session.status, statusRevision: session.statusRevision };
    let spawned = false;
    // A dropped attempt leaves a record that still exists as it was, not "starting".
    const settleDropped = () => {
        if (store.get(sessionId) !== undefined) store.update(sessionId, { status: previous.status, statusRevision: previous.statusRevision, isActive: false });
    };
    try {
        store.update(sessionId, { status: "starting", statusRevision: 0, isActive: false });
        if (mode === "restart") await commands.closePty(sessionId).catch((error: unknown) => console.warn("Could not close the session before restarting it:", error));
        // The new process's first output needs the session's view: a restored session's view may
        // still be mounting, and a resume from the saved history mounts it only now. A view the
        // user is waiting for that never comes only delays a relaunch they asked for.
        if (automatic || session.workspaceRestorePending === true) {
            await viewWaiter(deps)(sessionId, signal);
        } else {
            await viewWaiter(deps)(sessionId, signal).catch((error: unknown) => {
                if (signal?.aborted) throw error;
                console.warn("Relaunching the session without its view:", error);
            });
        }
        if (signal?.aborted) throw cancelledError();
        await commands.cleanupSessionProcess(sessionId);
        await outputReady(deps);
        if (signal?.aborted) throw cancelledError();
        if (drifted(session, store.get(sessionId))) {
            settleDropped();
            return false;
        }
        await commands.spawnPty(built.args);
        spawned = true;
        if (drifted(session, store.get(sessionId))) {
            await commands.closePty(sessionId).catch(() => undefined);
            settleDropped();
            return false;
        }
        if (signal?.aborted) throw cancelledError();
        const patch: Partial<WorkspaceSession> = { isActive: true, status: "waiting", workspaceRestorePending: false, exitCode: null };
        // A fresh conversation named after the session is known from now on.
        if (agentProfileOf(session.agentId)?.quirks.conversationNamedAfterSession === true && !session.agentSessionId && choice.plan.kind === "start-empty" && choice.plan.conversationId !== null) {
            patch.agentSessionId = choice.plan.conversationId;
        }
        store.update(sessionId, patch);
        return true;
    } catch (error) {
        const current = store.get(sessionId);
        if (signal?.aborted) {
            if (spawned) await commands.closePty(sessionId).catch(() => undefined);
            settleDropped();
            return false;
        }
        if (drifted(session, current)) {
            if (spawned) await commands.closePty(sessionId).catch(() => undefined);
            settleDropped();
            return false;
        }
        store.update(sessionId, { status: "error", isActive: false });
        if (!automatic) notify(deps, { title: errorText(error) });
        return false;
    } finally {
        relaunching.delete(sessionId);
    }
}

/** Whether a relaunch of the session is under way. */
export function isRelaunching(sessionId: string): boolean {
    return relaunching.has(sessionId);
}

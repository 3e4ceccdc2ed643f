// The window's title work for its own project: one generation at a time (pending → generating →
// succeeded or failed, failed ones again after 20 s and 60 s, then no more until the user retries),
// and Codex's own conversation names, read while no name is known and now and then while the
// session runs. Clock and timers are injected, so tests move time themselves.
import { errorText } from "../../../core/errorText";
import type { SessionStoreAccess, WorkspaceSession } from "../sessionTypes";
import { CODEX_GENERATION_DEFERRAL_MS, hasManualTitle, nativeTitleOf, retryPatch, titlePatch } from "./sessionTitles";
import { cleanTitle, tidyOutsideTitle } from "./titleCleaning";

/** A generated answer that cleaning leaves nothing of. */
export const INVALID_TITLE = "invalid-title";
/** Waits before the second and the third attempt; after the third failure the scheduler stops. */
export const TITLE_RETRY_DELAYS_MS = [20_000, 60_000] as const;
/** How often Codex's name is asked for: while none is known, and while a named session runs. */
export const NATIVE_TITLE_UNNAMED_MS = 20_000;
export const NATIVE_TITLE_NAMED_ACTIVE_MS = 5 * 60_000;

export interface SchedulerTimers {
    setTimeout(callback: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
}

export interface TitleSchedulerDeps {
    store: SessionStoreAccess;
    /** The window's project; nothing is scheduled without one. */
    projectPath(): string | null;
    /** generate_session_title(prompt, path, "agent"). */
    generate(prompt: string, path: string): Promise<unknown>;
    /** read_codex_session_titles(sessionIds): conversation id → name. */
    readCodexTitles(conversationIds: string[]): Promise<unknown>;
    now?(): number;
    timers?: SchedulerTimers;
    newRequestId?(): string;
    logger?: Pick<Console, "warn">;
}

const realTimers: SchedulerTimers = {
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** One armed timer that `arm` moves to the earliest time asked for. */
class Alarm {
    private handle: unknown = null;
    private at = Number.POSITIVE_INFINITY;

    constructor(
        private readonly timers: SchedulerTimers,
        private readonly now: () => number,
        private readonly fire: () => void,
    ) {}

    arm(at: number): void {
        if (!Number.isFinite(at) || (this.handle !== null && this.at <= at)) return;
        this.cancel();
        this.at = at;
        this.handle = this.timers.setTimeout(() => {
            this.handle = null;
            this.at = Number.POSITIVE_INFINITY;
            this.fire();
        }, Math.max(0, at - this.now()));
    }

    cancel(): void {
        if (this.handle !== null) this.timers.clearTimeout(this.handle);
        this.handle = null;
        this.at = Number.POSITIVE_INFINITY;
    }
}

/** Whether the session's title may be made automatically at all. */
function automatic(session: WorkspaceSession): boolean {
    return session.archived !== true && !hasManualTitle(session) && nativeTitleOf(session) === null;
}

/** When the session's generation is due; null when it waits for nothing (done, or given up). */
function generationDueAt(session: WorkspaceSession): number | null {
    const generation = session.titleGeneration;
    if (generation == null || !automatic(session)) return null;
    if (generation.status === "pending") return generation.notBefore ?? 0;
    if (generation.status === "failed") return generation.nextRetryAt ?? null;
    return null;
}

interface NativeRead {
    conversationId: string;
    at: number;
}

export class TitleScheduler {
    private readonly now: () => number;
    private readonly generationAlarm: Alarm;
    private readonly nativeAlarm: Alarm;
    private readonly logger: Pick<Console, "warn">;
    private generating: string | null = null;
    private reading = false;
    private started = false;
    /** Changes made while recovering do not start anything yet. */
    private recovering = false;
    private disposed = false;
    /** The last native-title read per session, and for which conversation. */
    private readonly nativeReads = new Map<string, NativeRead>();
    private requests = 0;

    constructor(private readonly deps: TitleSchedulerDeps) {
        this.now = deps.now ?? (() => Date.now());
        const timers = deps.timers ?? realTimers;
        this.logger = deps.logger ?? console;
        this.generationAlarm = new Alarm(timers, this.now, () => this.pumpGenerations());
        this.nativeAlarm = new Alarm(timers, this.now, () => this.pumpNativeTitles());
    }

    private sessions(): WorkspaceSession[] {
        const path = this.deps.projectPath();
        return path === null ? [] : this.deps.store.list(path);
    }

    /** Generations a previous page left "generating" wait again; Codex's wait for its own name. */
    start(): void {
        if (this.started || this.disposed) return;
        this.started = true;
        this.recover();
        this.notify();
    }

    /** Runs again for the project shown now (after a project switch): its sessions are recovered
     * like those at the start. */
    projectChanged(): void {
        if (!this.started) return;
        this.recover();
        this.notify();
    }

    private recover(): void {
        this.recovering = true;
        try {
            this.deferAndReset();
        } finally {
            this.recovering = false;
        }
    }

    private deferAndReset(): void {
        const now = this.now();
        for (const session of this.sessions()) {
            const generation = session.titleGeneration;
            if (generation == null || session.id === this.generating) continue;
            const stuck = generation.status === "generating";
            const codexSoon = session.agentId === "codex" && (generation.status === "pending" || stuck) && (generation.notBefore ?? 0) < now + CODEX_GENERATION_DEFERRAL_MS;
            if (!stuck && !codexSoon) continue;
            this.deps.store.update(session.id, {
                titleGeneration: {
                    ...generation,
                    status: "pending",
                    requestId: null,
                    notBefore: codexSoon ? now + CODEX_GENERATION_DEFERRAL_MS : generation.notBefore,
                },
            });
        }
    }

    /** The sessions changed: what is due runs, the alarms follow the earliest next time. */
    notify(): void {
        if (!this.started || this.disposed || this.recovering) return;
        this.pumpGenerations();
        this.pumpNativeTitles();
    }

    /** "Retry" on a session: the generation starts again from its first attempt. */
    retry(sessionId: string): boolean {
        const session = this.deps.store.get(sessionId);
        if (session === undefined) return false;
        const patch = retryPatch(session);
        if (patch === null) return false;
        this.deps.store.update(sessionId, patch);
        this.notify();
        return true;
    }

    dispose(): void {
        this.disposed = true;
        this.generationAlarm.cancel();
        this.nativeAlarm.cancel();
    }

    // --- Generation ---

    private pumpGenerations(): void {
        if (this.disposed || this.generating !== null) return;
        const now = this.now();
        let next: { session: WorkspaceSession; at: number } | null = null;
        let later = Number.POSITIVE_INFINITY;
        for (const session of this.sessions()) {
            const at = generationDueAt(session);
            if (at === null) continue;
            if (at > now) later = Math.min(later, at);
            else if (next === null || at < next.at || (at === next.at && session.createdAt < next.session.createdAt)) next = { session, at };
        }
        if (next === null) {
            this.generationAlarm.arm(later);
            return;
        }
        this.generationAlarm.cancel();
        this.run(next.session);
    }

    private run(session: WorkspaceSession): void {
        const generation = session.titleGeneration!;
        const requestId = this.deps.newRequestId?.() ?? `title-${++this.requests}-${this.now()}`;
        const attempts = generation.attempts + 1;
        this.generating = session.id;
        this.deps.store.update(session.id, { titleGeneration: { ...generation, status: "generating", attempts, requestId, error: null } });
        this.deps
            .generate(generation.prompt, session.path)
            .then(
                (answer) => {
                    const title = cleanTitle(typeof answer === "string" ? answer : null, "generated");
                    this.finish(session.id, requestId, title === null ? { error: INVALID_TITLE } : { title });
                },
                (error: unknown) => this.finish(session.id, requestId, { error: errorText(error) }),
            )
            .finally(() => {
                if (this.generating === session.id) this.generating = null;
                this.pumpGenerations();
            });
    }

    private finish(sessionId: string, requestId: string, outcome: { title: string } | { error: string }): void {
        const session = this.deps.store.get(sessionId);
        const generation = session?.titleGeneration;
        // A superseded request (a retry, a rename, the agent's own name) is dropped.
        if (session === undefined || generation == null || generation.requestId !== requestId || generation.status !== "generating" || !automatic(session)) return;
        if ("title" in outcome) {
            this.deps.store.update(sessionId, titlePatch(session, { generatedTitle: outcome.title, titleGeneration: { ...generation, status: "succeeded", nextRetryAt: null, error: null } }));
            return;
        }
        const delay = TITLE_RETRY_DELAYS_MS[generation.attempts - 1];
        this.deps.store.update(sessionId, {
            titleGeneration: { ...generation, status: "failed", error: outcome.error, nextRetryAt: delay === undefined ? null : this.now() + delay },
        });
    }

    // --- Codex's own names ---

    private nativeDueAt(session: WorkspaceSession, now: number): number | null {
        const conversationId = session.agentSessionId;
        if (session.agentId !== "codex" || !conversationId || session.archived === true || hasManualTitle(session)) return null;
        const last = this.nativeReads.get(session.id);
        if (last === undefined || last.conversationId !== conversationId) return now;
        if (nativeTitleOf(session) === null) return last.at + NATIVE_TITLE_UNNAMED_MS;
        return session.isActive ? last.at + NATIVE_TITLE_NAMED_ACTIVE_MS : null;
    }

    private pumpNativeTitles(): void {
        if (this.disposed || this.reading) return;
        const now = this.now();
        const due: WorkspaceSession[] = [];
        let later = Number.POSITIVE_INFINITY;
        for (const session of this.sessions()) {
            const at = this.nativeDueAt(session, now);
            if (at === null) continue;
            if (at <= now) due.push(session);
            else later = Math.min(later, at);
        }
        if (due.length === 0) {
            this.nativeAlarm.arm(later);
            return;
        }
        this.nativeAlarm.cancel();
        this.reading = true;
        const asked = due.map((session) => ({ id: session.id, conversationId: session.agentSessionId! }));
        for (const entry of asked) this.nativeReads.set(entry.id, { conversationId: entry.conversationId, at: now });
        this.deps
            .readCodexTitles([...new Set(asked.map((entry) => entry.conversationId))])
            .then(
                (answer) => this.takeNativeTitles(asked, answer),
                (error: unknown) => this.logger.warn("Failed to read Codex session titles:", error),
            )
            .finally(() => {
                this.reading = false;
                this.pumpNativeTitles();
            });
    }

    private takeNativeTitles(asked: Array<{ id: string; conversationId: string }>, answer: unknown): void {
        if (answer === null || typeof answer !== "object") return;
        const titles = answer as Record<string, unknown>;
        for (const { id, conversationId } of asked) {
            const title = Object.hasOwn(titles, conversationId) ? tidyOutsideTitle(titles[conversationId]) : null;
            const session = this.deps.store.get(id);
            if (title === null || session === undefined || session.agentSessionId !== conversationId || session.archived === true || hasManualTitle(session)) continue;
            if (session.nativeTitle?.sessionId === conversationId && session.nativeTitle.title === title) continue;
            // The agent's own name ends any generation: a late answer of one is dropped.
            this.deps.store.update(id, titlePatch(session, { nativeTitle: { sessionId: conversationId, title }, titleGeneration: null }));
        }
    }
}

// The window's usage views and their polling. Only the active view is polled, and only while the
// window is visible: an unforced request after each value change at the time usageView.ts's rules
// name, at once on focus or when the window becomes visible; the chip's refresh asks with force
// and ignores the back-off. One request per view at a time. The agents' update events replace the
// views' values from any window (a Claude snapshot only for the view of its session).
import { isRecord } from "../../core/values";
import { agentOfKey, applyResult, applyTransportFailure, EMPTY_VIEW, nextPollDelay, USAGE_COMMANDS, USAGE_EVENTS, type UsageView } from "./usageView";

export interface UsageViewDeps {
    invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
    listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
    now(): number;
    setTimer(fn: () => void, ms: number): unknown;
    clearTimer(handle: unknown): void;
    visible(): boolean;
}

export class UsageViewStore {
    private views = new Map<string, UsageView>();
    private listeners = new Set<() => void>();
    private inFlight = new Set<string>();
    private active: string | null = null;
    private timer: unknown = null;
    private unlisten: Array<() => void> = [];

    constructor(private readonly deps: UsageViewDeps) {}

    /** Subscribes to the agents' events; the returned function ends it and every timer. */
    start(): () => void {
        let stopped = false;
        for (const [agent, event] of Object.entries(USAGE_EVENTS)) {
            let subscribed: Promise<() => void>;
            try {
                subscribed = this.deps.listen(event, ({ payload }) => {
                    if (!isRecord(payload)) return;
                    const key = agent === "claude" ? (typeof payload.sessionId === "string" ? `claude:${payload.sessionId}` : null) : agent;
                    if (key !== null) this.update(key, (view) => applyResult(view, payload));
                });
            } catch (error) {
                subscribed = Promise.reject(error);
            }
            subscribed.then(
                    (off) => (stopped ? off() : this.unlisten.push(off)),
                    (error: unknown) => console.warn("Failed to listen for agent usage:", error),
                );
        }
        return () => {
            stopped = true;
            this.unlisten.forEach((off) => off());
            this.unlisten = [];
            this.cancelTimer();
            this.active = null;
        };
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    view(key: string | null): UsageView {
        return (key !== null && this.views.get(key)) || EMPTY_VIEW;
    }

    /** The view to poll (null: none, e.g. a file tab in focus). */
    setActive(key: string | null): void {
        if (key === this.active) return;
        this.active = key;
        this.cancelTimer();
        if (key !== null) this.poll(false);
    }

    /** Focus, or the window became visible: poll at once. */
    wake(): void {
        if (this.active !== null) this.poll(false);
    }

    /** The chip's refresh. */
    refresh(): void {
        if (this.active !== null) this.poll(true);
    }

    private poll(force: boolean): void {
        const key = this.active;
        if (key === null || this.inFlight.has(key)) return;
        if (!this.deps.visible()) {
            this.cancelTimer();
            return;
        }
        this.inFlight.add(key);
        const before = this.view(key).value;
        this.update(key, (view) => ({ ...view, loading: true }), false);
        const agent = agentOfKey(key);
        const args: Record<string, unknown> = { forceRefresh: force };
        if (agent === "claude") args.sessionId = key.slice("claude:".length);
        this.deps.invoke(USAGE_COMMANDS[agent], args).then(
            (snapshot) => {
                this.inFlight.delete(key);
                this.update(key, (view) => ({ ...applyResult(view, snapshot), loading: false }));
            },
            (error: unknown) => {
                this.inFlight.delete(key);
                this.update(key, (view) => (view.value === before ? { ...applyTransportFailure(view, error, this.deps.now()), loading: false } : { ...view, loading: false }));
            },
        );
    }

    private update(key: string, change: (view: UsageView) => UsageView, reschedule = true): void {
        this.views.set(key, change(this.view(key)));
        if (reschedule && key === this.active) this.schedule();
        this.listeners.forEach((listener) => listener());
    }

    private schedule(): void {
        this.cancelTimer();
        const key = this.active;
        if (key === null || !this.deps.visible()) return;
        this.timer = this.deps.setTimer(() => {
            this.timer = null;
            this.poll(false);
        }, nextPollDelay(this.view(key), this.deps.now()));
    }

    private cancelTimer(): void {
        if (this.timer !== null) this.deps.clearTimer(this.timer);
        this.timer = null;
    }
}

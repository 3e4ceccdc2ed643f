// Which sessions have a terminal view on screen that can take output. A relaunch of a restored
// session waits for its view, so that the new process's first output has somewhere to go.
export const TERMINAL_VIEW_TIMEOUT_MS = 15_000;
export const TERMINAL_VIEW_NOT_READY = "Terminal view did not become ready";

const ready = new Map<string, number>();
const waiters = new Map<string, Set<() => void>>();

/** The session's view is mounted and connected. Views of the same session count separately. */
export function markTerminalViewReady(sessionId: string): void {
    ready.set(sessionId, (ready.get(sessionId) ?? 0) + 1);
    const waiting = waiters.get(sessionId);
    if (waiting === undefined) return;
    waiters.delete(sessionId);
    for (const wake of waiting) wake();
}

/** One view of the session went away. */
export function markTerminalViewGone(sessionId: string): void {
    const count = (ready.get(sessionId) ?? 0) - 1;
    if (count > 0) ready.set(sessionId, count);
    else ready.delete(sessionId);
}

export function isTerminalViewReady(sessionId: string): boolean {
    return (ready.get(sessionId) ?? 0) > 0;
}

/** Resolves once a view of the session is ready; rejects after `timeoutMs` or when aborted. */
export function waitForTerminalView(sessionId: string, timeoutMs = TERMINAL_VIEW_TIMEOUT_MS, signal?: AbortSignal): Promise<void> {
    if (isTerminalViewReady(sessionId)) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
        let waiting = waiters.get(sessionId);
        if (waiting === undefined) {
            waiting = new Set();
            waiters.set(sessionId, waiting);
        }
        const finish = () => {
            clearTimeout(timer);
            signal?.removeEventListener("abort", onAbort);
            const set = waiters.get(sessionId);
            set?.delete(wake);
            if (set !== undefined && set.size === 0) waiters.delete(sessionId);
        };
        const wake = () => {
            finish();
            resolve();
        };
        const onAbort = () => {
            finish();
            reject(signal?.reason ?? new Error(TERMINAL_VIEW_NOT_READY));
        };
        const timer = setTimeout(() => {
            finish();
            reject(new Error(TERMINAL_VIEW_NOT_READY));
        }, timeoutMs);
        waiting.add(wake);
        if (signal?.aborted) onAbort();
        else signal?.addEventListener("abort", onAbort, { once: true });
    });
}

// Work that must not delay a frame: it runs once the page has painted the frame after the call and
// then has a moment with nothing else to do.

/** How long the task waits for an idle moment at most once the frame is painted. */
const IDLE_TIMEOUT_MS = 1000;
/** How long a page that draws no frame (hidden) holds the task back. */
const NO_FRAME_TIMEOUT_MS = 1000;
/** Where the page has no idle callbacks (WebKit), the pause after the paint instead. */
const FALLBACK_DELAY_MS = 50;

/** Runs `task` after the next painted frame, in an idle moment; returns the cancel. */
export function whenIdleAfterPaint(task: () => void): () => void {
    let cancelled = false;
    let cancelStep = () => {};
    const run = () => {
        if (!cancelled) task();
    };
    const afterPaint = () => {
        if (cancelled) return;
        if (typeof window.requestIdleCallback === "function") {
            const id = window.requestIdleCallback(run, { timeout: IDLE_TIMEOUT_MS });
            cancelStep = () => window.cancelIdleCallback(id);
        } else {
            const id = setTimeout(run, FALLBACK_DELAY_MS);
            cancelStep = () => clearTimeout(id);
        }
    };
    if (typeof window.requestAnimationFrame === "function") {
        // The frame's callback runs before its paint; the task after it runs once it is painted. A
        // hidden page may draw no frame for long: then the task does not wait for one.
        let started = false;
        const start = () => {
            if (started) return;
            started = true;
            window.cancelAnimationFrame(frame);
            clearTimeout(noFrame);
            const timer = setTimeout(afterPaint, 0);
            cancelStep = () => clearTimeout(timer);
        };
        const frame = window.requestAnimationFrame(start);
        const noFrame = setTimeout(start, NO_FRAME_TIMEOUT_MS);
        cancelStep = () => {
            window.cancelAnimationFrame(frame);
            clearTimeout(noFrame);
        };
    } else {
        afterPaint();
    }
    return () => {
        cancelled = true;
        cancelStep();
    };
}

// The reading-progress bar's arithmetic: a thumb at least 32 px tall whose place follows the
// scroll position, the scroll position a point on the track stands for, and the keys' steps.

export interface ScrollMetrics {
    scrollTop: number;
    scrollHeight: number;
    clientHeight: number;
}

export const MIN_THUMB = 32;
const KEY_STEP = 40;

export function maxScroll(metrics: ScrollMetrics): number {
    return Math.max(0, metrics.scrollHeight - metrics.clientHeight);
}

/** Whole percent read, 0–100 (100 for content that fits). */
export function progressPercent(metrics: ScrollMetrics): number {
    const max = maxScroll(metrics);
    if (max === 0) return 100;
    return Math.round((Math.min(max, Math.max(0, metrics.scrollTop)) / max) * 100);
}

/** The thumb's height and top on a track of `track` px. */
export function thumbGeometry(metrics: ScrollMetrics, track: number): { size: number; top: number } {
    const ratio = metrics.scrollHeight > 0 ? metrics.clientHeight / metrics.scrollHeight : 1;
    const size = Math.min(track, Math.max(MIN_THUMB, track * Math.min(1, ratio)));
    const max = maxScroll(metrics);
    const top = max === 0 ? 0 : (Math.min(max, Math.max(0, metrics.scrollTop)) / max) * (track - size);
    return { size, top };
}

/** The scroll position that puts the thumb's middle at `y` on the track. */
export function scrollForTrackPoint(metrics: ScrollMetrics, track: number, y: number): number {
    const { size } = thumbGeometry(metrics, track);
    const room = track - size;
    if (room <= 0) return 0;
    const fraction = Math.min(1, Math.max(0, (y - size / 2) / room));
    return fraction * maxScroll(metrics);
}

/** The scroll position after a key, or null for keys the bar leaves alone. */
export function scrollForKey(metrics: ScrollMetrics, key: string): number | null {
    const page = Math.max(KEY_STEP, metrics.clientHeight * 0.9);
    const max = maxScroll(metrics);
    const clamp = (value: number) => Math.min(max, Math.max(0, value));
    switch (key) {
        case "ArrowUp":
            return clamp(metrics.scrollTop - KEY_STEP);
        case "ArrowDown":
            return clamp(metrics.scrollTop + KEY_STEP);
        case "PageUp":
            return clamp(metrics.scrollTop - page);
        case "PageDown":
            return clamp(metrics.scrollTop + page);
        case "Home":
            return 0;
        case "End":
            return max;
        default:
            return null;
    }
}

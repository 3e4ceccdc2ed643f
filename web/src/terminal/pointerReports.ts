// Screen details the view adapts for particular agents.

/** DECSCUSR (CSI Ps SP q) asks for a cursor shape: 0 to 2 a block, 3 and 4 an underline, 5 and 6 a
 * bar. Stable-cursor agents get the shape without blinking. */
export function cursorStyleFor(ps: number): "block" | "underline" | "bar" | null {
    if (ps === 0 || ps === 1 || ps === 2) return "block";
    if (ps === 3 || ps === 4) return "underline";
    if (ps === 5 || ps === 6) return "bar";
    return null;
}

export interface WheelEventLike {
    deltaY: number;
    deltaMode: number;
    shiftKey: boolean;
    altKey: boolean;
    clientX: number;
    clientY: number;
}

export interface GridGeometry {
    cols: number;
    rows: number;
    /** The screen's box in client coordinates. */
    left: number;
    top: number;
    width: number;
    height: number;
}

/** Turns wheel movement into whole lines, keeping the remainder of small (pixel) movements. */
export class WheelLines {
    private remainder = 0;

    /** Signed lines (negative: up). */
    take(event: Pick<WheelEventLike, "deltaY" | "deltaMode">, geometry: Pick<GridGeometry, "rows" | "height">): number {
        const lineHeight = geometry.rows > 0 && geometry.height > 0 ? geometry.height / geometry.rows : 16;
        const lines =
            event.deltaMode === 1 ? event.deltaY : event.deltaMode === 2 ? event.deltaY * geometry.rows : event.deltaY / lineHeight;
        const total = this.remainder + lines;
        const whole = Math.trunc(total);
        this.remainder = total - whole;
        return whole;
    }
}

/** SGR mouse wheel reports, one per line: button 64 up, 65 down, plus 4 with Shift and 8 with Alt,
 * at the cell under the pointer. */
export function wheelButtonReports(lines: number, event: WheelEventLike, geometry: GridGeometry): string {
    if (lines === 0) return "";
    const cellWidth = geometry.width / Math.max(1, geometry.cols);
    const cellHeight = geometry.height / Math.max(1, geometry.rows);
    const col = clamp(Math.floor((event.clientX - geometry.left) / cellWidth) + 1, 1, geometry.cols);
    const row = clamp(Math.floor((event.clientY - geometry.top) / cellHeight) + 1, 1, geometry.rows);
    const button = (lines < 0 ? 64 : 65) + (event.shiftKey ? 4 : 0) + (event.altKey ? 8 : 0);
    return `\x1b[<${button};${col};${row}M`.repeat(Math.abs(lines));
}

function clamp(value: number, low: number, high: number): number {
    if (!Number.isFinite(value)) return low;
    return Math.min(Math.max(value, low), Math.max(low, high));
}

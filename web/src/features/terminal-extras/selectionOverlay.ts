// The terminal's selection drawn by the view instead of the emulator: the emulator's own selection
// colours are made transparent and the selected cells are shown as one rectangle per screen row in
// a layer over the screen. The rectangles are recomputed at most once per animation frame, after a
// selection change, a scroll, a resize or a render. A selection started with Shift or Alt held is
// the emulator's native one (its colours come back and the layer stays empty) until the next
// selection started without them.
import type { ITheme, Terminal } from "@xterm/xterm";

/** A selection in buffer cells: 0-based rows and columns, the end column exclusive. */
export interface BufferCellRange {
    start: { x: number; y: number };
    end: { x: number; y: number };
}

/** Selected cells of one screen row: the row (0 = top of the screen), first column, column count. */
export interface SelectionRowRect {
    row: number;
    column: number;
    width: number;
}

/**
 * The row rectangles of `range` on a screen of `rows` x `cols` cells showing buffer rows from
 * `viewportY`. A row between the first and the last is selected across its width (a wrapped line
 * continues on the next row); rows scrolled out of the screen give nothing; columns are clamped to
 * the grid, and a range given end first is read start first.
 */
export function selectionRowRects(range: BufferCellRange, viewportY: number, rows: number, cols: number): SelectionRowRect[] {
    let { start, end } = range;
    if (end.y < start.y || (end.y === start.y && end.x < start.x)) [start, end] = [end, start];
    const rects: SelectionRowRect[] = [];
    const first = Math.max(start.y, viewportY);
    const last = Math.min(end.y, viewportY + rows - 1);
    for (let y = first; y <= last; y++) {
        const from = Math.min(Math.max(y === start.y ? start.x : 0, 0), cols);
        const to = Math.min(Math.max(y === end.y ? end.x : cols, 0), cols);
        if (to > from) rects.push({ row: y - viewportY, column: from, width: to - from });
    }
    return rects;
}

const TRANSPARENT = "#00000000";

/** The theme with the emulator's selection colours made transparent. */
export function withTransparentSelection(theme: ITheme | undefined): ITheme {
    return { ...theme, selectionBackground: TRANSPARENT, selectionInactiveBackground: TRANSPARENT };
}

export interface SelectionOverlay {
    /** Sets the emulator's theme; in overlay mode its selection colours stay transparent. */
    setTheme(theme: ITheme | undefined): void;
    /** The emulator shows its own selection (a selection started with Shift or Alt). */
    readonly native: boolean;
    dispose(): void;
}

type FrameScheduler = (callback: () => void) => () => void;

const animationFrame: FrameScheduler = (callback) => {
    if (typeof requestAnimationFrame === "function") {
        const id = requestAnimationFrame(callback);
        return () => cancelAnimationFrame(id);
    }
    const id = setTimeout(callback, 16);
    return () => clearTimeout(id);
};

/** Installs the overlay on an opened emulator whose box is `container`. */
export function installSelectionOverlay(term: Terminal, container: HTMLElement, theme: ITheme | undefined, schedule: FrameScheduler = animationFrame): SelectionOverlay {
    let currentTheme = theme;
    let native = false;
    const layer = document.createElement("div");
    layer.className = "mivora-terminal-selection-overlay";
    layer.setAttribute("aria-hidden", "true");
    const screen = (term.element?.querySelector(".xterm-screen") as HTMLElement | null) ?? container;
    screen.appendChild(layer);

    const applyTheme = () => {
        term.options.theme = native ? { ...currentTheme } : withTransparentSelection(currentTheme);
    };

    const draw = () => {
        const range = native ? undefined : term.getSelectionPosition();
        const cols = term.cols;
        const rows = term.rows;
        const width = screen.clientWidth || screen.getBoundingClientRect().width;
        const height = screen.clientHeight || screen.getBoundingClientRect().height;
        const rects = range === undefined || cols === 0 || rows === 0 ? [] : selectionRowRects(range, term.buffer.active.viewportY, rows, cols);
        const cellWidth = width / cols;
        const cellHeight = height / rows;
        while (layer.childElementCount > rects.length) layer.lastElementChild!.remove();
        while (layer.childElementCount < rects.length) layer.appendChild(document.createElement("div"));
        rects.forEach((rect, index) => {
            const box = layer.children[index] as HTMLElement;
            box.dataset.row = String(rect.row);
            box.style.left = `${rect.column * cellWidth}px`;
            box.style.top = `${rect.row * cellHeight}px`;
            box.style.width = `${rect.width * cellWidth}px`;
            box.style.height = `${cellHeight}px`;
        });
    };

    let cancelFrame: (() => void) | null = null;
    const request = () => {
        if (cancelFrame !== null) return;
        cancelFrame = schedule(() => {
            cancelFrame = null;
            draw();
        });
    };

    // Shift or Alt at the start of a selection asks for the emulator's own.
    const onMouseDown = (event: MouseEvent) => {
        if (event.button !== 0) return;
        const wantsNative = event.shiftKey || event.altKey;
        if (wantsNative === native) return;
        native = wantsNative;
        applyTheme();
        request();
    };
    container.addEventListener("mousedown", onMouseDown, true);
    const subscriptions = [term.onSelectionChange(request), term.onScroll(request), term.onResize(request), term.onRender(request)];
    applyTheme();
    request();

    return {
        setTheme(next) {
            currentTheme = next;
            applyTheme();
        },
        get native() {
            return native;
        },
        dispose() {
            cancelFrame?.();
            cancelFrame = null;
            for (const subscription of subscriptions) subscription.dispose();
            container.removeEventListener("mousedown", onMouseDown, true);
            layer.remove();
        },
    };
}

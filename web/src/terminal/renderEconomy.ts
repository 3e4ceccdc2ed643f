// xterm.js redraws the selection after every line the screen scrolls, selection or not. With the
// DOM renderer that redraw renders every row of the screen once more, in an animation frame of its
// own, and it does so even while the terminal is hidden (the renderer's pause for a view without a
// box does not cover this path): a flooding terminal paints twice a frame, and a hidden one paints
// at all. A redraw from no selection to no selection changes nothing on the screen, so it is
// skipped; every redraw that shows, moves or clears a selection goes through.
import type { Terminal } from "@xterm/xterm";

type SelectionRedraw = (start: [number, number] | undefined, end: [number, number] | undefined, columnSelectMode: boolean) => void;

interface RenderServiceShape {
    handleSelectionChanged: SelectionRedraw;
}

/** The emulator's render service (an internal of the pinned xterm.js release), when it has one. */
function renderServiceOf(term: Terminal): RenderServiceShape | null {
    const service = (term as unknown as { _core?: { _renderService?: Partial<RenderServiceShape> } })._core?._renderService;
    return service !== undefined && typeof service.handleSelectionChanged === "function" ? (service as RenderServiceShape) : null;
}

/** Installs the skip on an opened emulator; false when this xterm.js has no such internals (then
 * nothing changes). */
export function skipEmptySelectionRedraws(term: Terminal): boolean {
    const service = renderServiceOf(term);
    if (service === null) return false;
    const redraw = service.handleSelectionChanged.bind(service);
    let shown = false;
    service.handleSelectionChanged = (start, end, columnSelectMode) => {
        const selected = start !== undefined && end !== undefined;
        if (!selected && !shown) return;
        shown = selected;
        redraw(start, end, columnSelectMode);
    };
    return true;
}

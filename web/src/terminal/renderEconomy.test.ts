// @vitest-environment jsdom
import { Terminal } from "@xterm/xterm";
import { describe, expect, it, vi } from "vitest";
import { skipEmptySelectionRedraws } from "./renderEconomy";

function fakeTerminal() {
    const redraws: unknown[][] = [];
    const service = { handleSelectionChanged: (...args: unknown[]) => void redraws.push(args) };
    return { term: { _core: { _renderService: service } } as unknown as Terminal, service, redraws };
}

describe("skipEmptySelectionRedraws", () => {
    it("skips redraws from no selection to no selection and lets every other one through", () => {
        const { term, service, redraws } = fakeTerminal();
        expect(skipEmptySelectionRedraws(term)).toBe(true);
        const redraw = service.handleSelectionChanged as (start?: [number, number], end?: [number, number], column?: boolean) => void;
        redraw(undefined, undefined, false);
        redraw(undefined, undefined, false);
        expect(redraws).toEqual([]);
        redraw([0, 1], [4, 1], false);
        redraw([0, 0], [4, 1], true);
        // Clearing the selection is drawn once; scrolls after it draw nothing.
        redraw(undefined, undefined, false);
        redraw(undefined, undefined, false);
        expect(redraws).toEqual([
            [[0, 1], [4, 1], false],
            [[0, 0], [4, 1], true],
            [undefined, undefined, false],
        ]);
    });

    it("changes nothing when the emulator has no such internals", () => {
        expect(skipEmptySelectionRedraws({} as Terminal)).toBe(false);
        expect(skipEmptySelectionRedraws({ _core: { _renderService: {} } } as unknown as Terminal)).toBe(false);
    });

    it("finds the render service of the xterm.js release the page uses", () => {
        window.matchMedia ??= ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
        const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
        const term = new Terminal();
        try {
            term.open(document.body.appendChild(document.createElement("div")));
            expect(skipEmptySelectionRedraws(term)).toBe(true);
        } finally {
            term.dispose();
            getContext.mockRestore();
        }
    });
});

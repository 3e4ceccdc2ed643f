// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cursorStyleFor, WheelLines, wheelButtonReports } from "./pointerReports";
import { createTerminalKeyHandler, type ClipboardAccess } from "./terminalKeys";
import { installVoicePasteHook, VOICE_PASTE_REFUSED, type VoicePasteElement } from "./voicePaste";

const key = (k: string, extra: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean; type: string }> = {}) => ({
    type: "keydown",
    key: k,
    ctrlKey: true,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    preventDefault: vi.fn(),
    ...extra,
});

function keys(options: { selection?: string; inputEnabled?: boolean; clipboardText?: string } = {}) {
    let now = 1000;
    const pasted: string[] = [];
    const copied: string[] = [];
    let selection = options.selection ?? "";
    const clipboard: ClipboardAccess = {
        readText: async () => options.clipboardText ?? "clip",
        writeText: async (text) => void copied.push(text),
    };
    const handle = createTerminalKeyHandler({
        target: {
            hasSelection: () => selection !== "",
            getSelection: () => selection,
            clearSelection: () => (selection = ""),
            paste: (text) => pasted.push(text),
        },
        clipboard: () => clipboard,
        inputEnabled: () => options.inputEnabled ?? true,
        now: () => now,
    });
    return { handle, pasted, copied, advance: (ms: number) => (now += ms) };
}

describe("terminal keys", () => {
    it("copies with Ctrl+C while text is selected, and otherwise lets Ctrl+C reach the process", async () => {
        const withSelection = keys({ selection: "picked" });
        const event = key("c");
        expect(withSelection.handle(event)).toBe(false);
        expect(event.preventDefault).toHaveBeenCalled();
        await Promise.resolve();
        expect(withSelection.copied).toEqual(["picked"]);
        // The selection is gone: the next Ctrl+C interrupts as usual.
        expect(withSelection.handle(key("c"))).toBe(true);
        expect(keys().handle(key("c"))).toBe(true);
    });

    it("pastes with Ctrl+V and ignores a repeat within 150 ms", async () => {
        const k = keys();
        expect(k.handle(key("v"))).toBe(false);
        k.advance(149);
        expect(k.handle(key("v"))).toBe(false);
        k.advance(1);
        k.handle(key("v"));
        await Promise.resolve();
        await Promise.resolve();
        expect(k.pasted).toEqual(["clip", "clip"]);
    });

    it("does not paste while input is disabled, and leaves other combinations alone", async () => {
        const k = keys({ inputEnabled: false });
        expect(k.handle(key("v"))).toBe(false);
        await Promise.resolve();
        expect(k.pasted).toEqual([]);
        for (const event of [key("v", { shiftKey: true }), key("c", { altKey: true }), key("a"), key("v", { ctrlKey: false })]) {
            expect(k.handle(event)).toBe(true);
        }
    });
});

describe("voice paste hook", () => {
    let element: VoicePasteElement;
    beforeEach(() => {
        element = document.createElement("textarea");
        document.body.append(element);
    });
    afterEach(() => {
        element.remove();
    });

    function install(options: { canPaste?: boolean; bracketed?: boolean } = {}) {
        const pasted: string[] = [];
        const remove = installVoicePasteHook(element, {
            canPaste: () => options.canPaste ?? true,
            bracketedPaste: () => options.bracketed ?? false,
            paste: (text) => pasted.push(text),
        });
        return { pasted, remove };
    }

    it.each([
        ["turns line breaks into spaces", false, "one\r\ntwo\nthree\rfour", "one two three four"],
        ["keeps line breaks under bracketed paste", true, "one\ntwo", "one\ntwo"],
    ])("%s", (_name, bracketed, text, expected) => {
        const h = install({ bracketed });
        element.focus();
        vi.spyOn(document, "hasFocus").mockReturnValue(true);
        element.mivoraPasteVoiceText!(text);
        expect(h.pasted).toEqual([expected]);
    });

    it.each([
        ["the view cannot take input", { canPaste: false }, true, true],
        ["the element lost focus", {}, false, true],
        ["the window lost focus", {}, true, false],
    ])("refuses when %s", (_name, options, focusElement, windowFocused) => {
        const h = install(options);
        if (focusElement) element.focus();
        vi.spyOn(document, "hasFocus").mockReturnValue(windowFocused);
        expect(() => element.mivoraPasteVoiceText!("hello")).toThrow(VOICE_PASTE_REFUSED);
        expect(h.pasted).toEqual([]);
    });

    it("is taken off the element again", () => {
        install().remove();
        expect(element.mivoraPasteVoiceText).toBeUndefined();
    });
});

describe("pointer reports", () => {
    it.each([
        [0, "block"],
        [2, "block"],
        [3, "underline"],
        [4, "underline"],
        [5, "bar"],
        [6, "bar"],
        [7, null],
    ])("DECSCUSR %d asks for a %s cursor", (ps, style) => {
        expect(cursorStyleFor(ps)).toBe(style);
    });

    const geometry = { cols: 80, rows: 24, left: 10, top: 20, width: 800, height: 480 };
    const wheel = (deltaY: number, extra: Partial<{ shiftKey: boolean; altKey: boolean; deltaMode: number }> = {}) => ({
        deltaY,
        deltaMode: 1,
        shiftKey: false,
        altKey: false,
        clientX: 10 + 25,
        clientY: 20 + 45,
        ...extra,
    });

    it.each([
        ["three lines up", wheel(-3), -3, "\x1b[<64;3;3M".repeat(3)],
        ["one line down with Shift", wheel(1, { shiftKey: true }), 1, "\x1b[<69;3;3M"],
        ["one line down with Alt and Shift", wheel(1, { shiftKey: true, altKey: true }), 1, "\x1b[<77;3;3M"],
    ])("sends %s as wheel-button reports at the pointer's cell", (_name, event, lines, reports) => {
        expect(new WheelLines().take(event, geometry)).toBe(lines);
        expect(wheelButtonReports(lines, event, geometry)).toBe(reports);
    });

    it("adds up pixel movements into whole lines", () => {
        const lines = new WheelLines();
        // 20 pixels a line.
        expect(lines.take({ deltaY: 15, deltaMode: 0 }, geometry)).toBe(0);
        expect(lines.take({ deltaY: 15, deltaMode: 0 }, geometry)).toBe(1);
        expect(lines.take({ deltaY: 50, deltaMode: 0 }, geometry)).toBe(3);
        expect(wheelButtonReports(0, wheel(0), geometry)).toBe("");
    });
});

import { describe, expect, it } from "vitest";
import { SHORTCUT_DEFINITIONS } from "../../shortcuts/shortcutKeys";
import { DoubleShiftDetector, bindingOf, clashingAction, defaultBindingOf, recordKeyDown, recordMouseButton } from "./shortcutSettings";

const definition = (id: string) => SHORTCUT_DEFINITIONS.find((entry) => entry.id === id)!;

function key(text: string, extra: Record<string, unknown> = {}) {
    const parts = text.split("+");
    const name = parts[parts.length - 1]!;
    return {
        key: name.length === 1 ? name.toLowerCase() : name,
        code: /^[A-Z]$/.test(name) ? `Key${name}` : /^[0-9]$/.test(name) ? `Digit${name}` : "",
        ctrlKey: parts.includes("Ctrl"),
        metaKey: parts.includes("Meta"),
        altKey: parts.includes("Alt"),
        shiftKey: parts.includes("Shift"),
        ...extra,
    };
}

describe("clashes", () => {
    const cases: Array<[string, string, Record<string, string>, string, string | null]> = [
        ["the text search's default", "newSession", {}, "Ctrl+Shift+F", "globalTextSearch"],
        ["compared in normal form", "newSession", {}, "shift + ctrl + f", "globalTextSearch"],
        ["a free key", "newSession", {}, "F5", null],
        ["the action's own binding", "globalTextSearch", {}, "Ctrl+Shift+F", null],
        ["an override frees the default", "newSession", { globalTextSearch: "Ctrl+Alt+F" }, "Ctrl+Shift+F", null],
        ["an override is taken", "closeTab", { nextTab: "F6" }, "F6", "nextTab"],
        ["a cleared binding frees its keys", "newSession", { toggleSidebar: "" }, "Ctrl+B", null],
        ["the voice shortcut", "newSession", {}, "Ctrl+Shift+V", "voiceInput"],
        ["a changed voice shortcut", "newSession", {}, "Ctrl+Alt+V", null],
        ["double shift", "newSession", {}, "Double Shift", "searchEverywhere"],
    ];
    it.each(cases)("%s", (_name, id, overrides, keys, expected) => {
        expect(clashingAction(id, keys, overrides, "Ctrl+Shift+V")?.id ?? null).toBe(expected);
    });

    it("shows cleared, overridden and default bindings", () => {
        expect(bindingOf(definition("closeTab"), {}, "Ctrl+Shift+V")).toBe("Ctrl+W");
        expect(bindingOf(definition("closeTab"), { closeTab: "" }, "Ctrl+Shift+V")).toBe("");
        expect(bindingOf(definition("voiceInput"), {}, "")).toBe("");
        expect(bindingOf(definition("openSettings"), { openSettings: "Alt+P" }, "")).toBe("Alt+P");
        expect(defaultBindingOf(definition("voiceInput"))).toBe("Ctrl+Shift+V");
        expect(defaultBindingOf(definition("openSettings"))).toBe("Ctrl+,");
    });
});

describe("recording", () => {
    const cases: Array<[string, ReturnType<typeof key>, ReturnType<typeof recordKeyDown>]> = [
        ["F5", key("F5"), { kind: "bind", keys: "F5" }],
        ["Alt with a letter", key("Alt+K"), { kind: "bind", keys: "Alt+K" }],
        ["Ctrl+Shift+F", key("Ctrl+Shift+F"), { kind: "bind", keys: "Ctrl+Shift+F" }],
        ["a single letter", key("K"), { kind: "invalid" }],
        ["Ctrl+C stays copy", key("Ctrl+C"), { kind: "invalid" }],
        ["Shift with a letter", key("Shift+A"), { kind: "invalid" }],
        ["Escape cancels", key("Escape"), { kind: "cancel" }],
        ["a modifier alone waits", key("Control", { ctrlKey: true }), { kind: "ignore" }],
        ["a composing key", key("A", { isComposing: true, ctrlKey: true }), { kind: "ignore" }],
        ["a repeat", key("F5", { repeat: true }), { kind: "ignore" }],
    ];
    it.each(cases)("%s", (_name, event, expected) => {
        expect(recordKeyDown(event)).toEqual(expected);
    });

    it("binds the mouse's side buttons at once", () => {
        const mouse = (button: number, ctrlKey = false) => ({ button, ctrlKey, metaKey: false, altKey: false, shiftKey: false });
        expect(recordMouseButton(mouse(3))).toEqual({ kind: "bind", keys: "MouseBack" });
        expect(recordMouseButton(mouse(4, true))).toEqual({ kind: "bind", keys: "Ctrl+MouseForward" });
        expect(recordMouseButton(mouse(0))).toEqual({ kind: "ignore" });
    });

    it("detects a clean double Shift within the window", () => {
        const detector = new DoubleShiftDetector(320);
        const shift = { key: "Shift", ctrlKey: false, altKey: false, metaKey: false };
        detector.keyDown(shift);
        expect(detector.keyUp(shift, 0)).toBe(false);
        detector.keyDown(shift);
        expect(detector.keyUp(shift, 200)).toBe(true);
        detector.keyDown(shift);
        detector.keyUp(shift, 1000);
        detector.keyDown({ ...shift, key: "a" });
        detector.keyDown(shift);
        expect(detector.keyUp(shift, 1100)).toBe(false);
    });
});

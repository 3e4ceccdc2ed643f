import { describe, expect, it, vi } from "vitest";
import { acceptShortcutText, normalizeKeyText, toGlobalAccelerator } from "./shortcutKeys";
import { effectiveBindings, ShortcutRegistry, TERMINAL_FOCUS_ATTRIBUTE } from "./shortcutRegistry";

interface Target {
    closest(selector: string): unknown;
}

const inTerminal: Target = { closest: (selector) => (selector === `[${TERMINAL_FOCUS_ATTRIBUTE}]` ? {} : null) };
const elsewhere: Target = { closest: () => null };

function keyEvent(text: string, target: Target = elsewhere, extra: Record<string, unknown> = {}) {
    const parts = text.split("+");
    const key = parts[parts.length - 1];
    const code = /^[A-Z]$/.test(key) ? `Key${key}` : /^[0-9]$/.test(key) ? `Digit${key}` : "";
    return {
        key: key === "Space" ? " " : key.length === 1 ? key.toLowerCase() : key,
        code,
        ctrlKey: parts.includes("Ctrl"),
        metaKey: parts.includes("Meta"),
        altKey: parts.includes("Alt"),
        shiftKey: parts.includes("Shift"),
        repeat: false,
        isComposing: false,
        target: target as unknown as EventTarget,
        preventDefault: vi.fn(),
        stopPropagation: vi.fn(),
        ...extra,
    };
}

function registryWith(overrides: Record<string, string> = {}, voiceShortcut = "Ctrl+Shift+V", now = () => 0) {
    const registry = new ShortcutRegistry({
        bindings: () => effectiveBindings(overrides, voiceShortcut),
        isTerminalTarget: (target) => (target as Target | null)?.closest(`[${TERMINAL_FOCUS_ATTRIBUTE}]`) != null,
        now,
    });
    const fired: string[] = [];
    for (const id of ["searchEverywhere", "globalTextSearch", "newSession", "toggleBottomRunner", "toggleSidebar", "closeTab", "nextTab", "openSettings", "clearInput", "voiceInput"]) {
        registry.register(id, () => fired.push(id));
    }
    return { registry, fired };
}

describe("terminal focus", () => {
    // Keys the shells use for line editing reach the terminal; the rest of the window's shortcuts
    // still work there.
    const cases: Array<[string, string | null, string | null]> = [
        ["Ctrl+W", "closeTab", null],
        ["Ctrl+N", "newSession", null],
        ["Ctrl+B", "toggleSidebar", null],
        ["Ctrl+J", "toggleBottomRunner", null],
        ["Ctrl+Shift+F", "globalTextSearch", "globalTextSearch"],
        ["Ctrl+Tab", "nextTab", "nextTab"],
        ["Ctrl+,", "openSettings", "openSettings"],
        ["Ctrl+Shift+V", "voiceInput", "voiceInput"],
        // The terminal's own shortcut fires only there.
        ["Ctrl+L", null, "clearInput"],
    ];

    it.each(cases)("%s: outside a terminal %s, inside %s", (keys, outside, inside) => {
        const { registry, fired } = registryWith();
        const out = keyEvent(keys, elsewhere);
        registry.handleKeyDown(out);
        expect(fired).toEqual(outside === null ? [] : [outside]);
        expect(out.preventDefault).toHaveBeenCalledTimes(outside === null ? 0 : 1);

        fired.length = 0;
        const event = keyEvent(keys, inTerminal);
        registry.handleKeyDown(event);
        expect(fired).toEqual(inside === null ? [] : [inside]);
        // A key passed through is left entirely to the terminal.
        expect(event.preventDefault).toHaveBeenCalledTimes(inside === null ? 0 : 1);
        expect(event.stopPropagation).toHaveBeenCalledTimes(inside === null ? 0 : 1);
    });

    it("passes through user overrides that a terminal reads as input", () => {
        const { registry, fired } = registryWith({ closeTab: "Alt+W", toggleSidebar: "Ctrl+Shift+B", newSession: "F6" });
        for (const keys of ["Alt+W", "Ctrl+Shift+B", "F6"]) registry.handleKeyDown(keyEvent(keys, inTerminal));
        expect(fired).toEqual(["toggleSidebar", "newSession"]);
    });
});

describe("the registry", () => {
    it("fires Double Shift for two clean Shift presses released within 320 ms", () => {
        let now = 0;
        const { registry, fired } = registryWith({}, "Ctrl+Shift+V", () => now);
        const shift = (at: number) => {
            now = at;
            registry.handleKeyDown(keyEvent("Shift"));
            registry.handleKeyUp(keyEvent("Shift"));
        };
        shift(0);
        shift(300);
        expect(fired).toEqual(["searchEverywhere"]);
        shift(1000);
        shift(1400); // too slow
        expect(fired).toEqual(["searchEverywhere"]);
        shift(2000);
        registry.handleKeyDown(keyEvent("A"));
        shift(2100); // another key came between
        expect(fired).toEqual(["searchEverywhere"]);
    });

    it("uses overrides and the voice setting, and the latest handler of an id", () => {
        const { registry, fired } = registryWith({ closeTab: "Ctrl+Shift+W" }, "Ctrl+Alt+V");
        registry.handleKeyDown(keyEvent("Ctrl+W"));
        registry.handleKeyDown(keyEvent("Ctrl+Shift+W"));
        registry.handleKeyDown(keyEvent("Ctrl+Shift+V"));
        registry.handleKeyDown(keyEvent("Ctrl+Alt+V"));
        expect(fired).toEqual(["closeTab", "voiceInput"]);

        const later: string[] = [];
        const remove = registry.register("closeTab", () => later.push("runner"));
        registry.handleKeyDown(keyEvent("Ctrl+Shift+W"));
        remove();
        registry.handleKeyDown(keyEvent("Ctrl+Shift+W"));
        expect(later).toEqual(["runner"]);
        expect(fired).toEqual(["closeTab", "voiceInput", "closeTab"]);
    });

    it("ignores held keys, composition, and shortcuts nobody handles", () => {
        const registry = new ShortcutRegistry({ bindings: () => effectiveBindings({}, "Ctrl+Shift+V") });
        const unhandled = keyEvent("Ctrl+W");
        expect(registry.handleKeyDown(unhandled)).toBe(false);
        expect(unhandled.preventDefault).not.toHaveBeenCalled();
        const { registry: handled, fired } = registryWith();
        handled.handleKeyDown(keyEvent("Ctrl+W", elsewhere, { repeat: true }));
        handled.handleKeyDown(keyEvent("Ctrl+W", elsewhere, { isComposing: true }));
        expect(fired).toEqual([]);
    });

    it("maps the mouse's back and forward buttons", () => {
        const { registry, fired } = registryWith({ nextTab: "MouseForward" });
        registry.handleMouseUp({ button: 4, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target: elsewhere as unknown as EventTarget, preventDefault: vi.fn(), stopPropagation: vi.fn() });
        expect(fired).toEqual(["nextTab"]);
    });
});

describe("shortcut texts", () => {
    const overrides: Array<[string, string | null]> = [
        ["Ctrl + C", null],
        ["Ctrl+A", null],
        ["ctrl+v", null],
        ["Ctrl+Shift+C", "Ctrl+Shift+C"],
        ["K", null],
        ["Shift+K", null],
        ["F5", "F5"],
        ["f24", "F24"],
        ["F25", null],
        ["Alt+k", "Alt+K"],
        ["shift + alt + meta + ctrl + up", "Ctrl+Meta+Alt+Shift+Up"],
        ["Ctrl+Escape", null],
        ["Ctrl+Dead", null],
        ["Ctrl+Unidentified", null],
        ["Ctrl+ ", null],
        ["Ctrl+Space", "Ctrl+Space"],
        ["Double Shift", "Double Shift"],
        ["MouseBack", "MouseBack"],
        ["Ctrl+Shift", null],
        ["Cmd+Comma", "Ctrl+,"],
    ];

    it.each(overrides)("override %j -> %j", (text, expected) => {
        expect(acceptShortcutText(text)).toBe(expected);
    });

    it("reads the default tables' spaced form", () => {
        expect(normalizeKeyText("Ctrl + Shift + F")).toBe("Ctrl+Shift+F");
        expect(normalizeKeyText("Ctrl + ,")).toBe("Ctrl+,");
        expect(normalizeKeyText("Ctrl++")).toBe("Ctrl++");
    });

    it.each([
        ["Ctrl+Shift+V", "CommandOrControl+Shift+V"],
        ["Ctrl+,", "CommandOrControl+Comma"],
        ["Alt+.", "Alt+Period"],
        ["Meta+Space", "Meta+Space"],
        ["Ctrl+7", "CommandOrControl+7"],
        ["MouseBack", null],
        ["Double Shift", null],
    ])("global accelerator of %s", (text, expected) => {
        expect(toGlobalAccelerator(text)).toBe(expected);
    });
});

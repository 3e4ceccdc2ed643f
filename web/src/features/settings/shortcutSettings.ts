// The Shortcuts page's rules: each action's binding as the user sees it, what a key press or a
// mouse button records, and the refusal of a binding another action already has.
import {
    DOUBLE_SHIFT,
    MOUSE_BACK,
    MOUSE_FORWARD,
    SHORTCUT_DEFINITIONS,
    VOICE_SHORTCUT_ID,
    acceptShortcutText,
    formatKeyCombination,
    isAcceptedShortcut,
    keyCombinationOfEvent,
    normalizeKeyText,
    type ShortcutDefinition,
} from "../../shortcuts/shortcutKeys";
import type { KeyEventLike } from "../../shortcuts/shortcutRegistry";

export const DEFAULT_VOICE_SHORTCUT_TEXT = "Ctrl+Shift+V";

/** The text an action is bound to: its override (an empty text when cleared), else its default; the
 * voice input's comes from its setting. In normal form where it can be read. */
export function bindingOf(definition: ShortcutDefinition, overrides: Readonly<Record<string, string>>, voiceShortcut: string): string {
    const chosen = definition.id === VOICE_SHORTCUT_ID ? voiceShortcut : (overrides[definition.id] ?? definition.defaultKeys);
    if (chosen.trim() === "") return "";
    return normalizeKeyText(chosen) ?? chosen;
}

export function defaultBindingOf(definition: ShortcutDefinition): string {
    return definition.id === VOICE_SHORTCUT_ID ? DEFAULT_VOICE_SHORTCUT_TEXT : (normalizeKeyText(definition.defaultKeys) ?? definition.defaultKeys);
}

/** The action other than `id` whose binding is `keys` (compared in normal form), or null. */
export function clashingAction(id: string, keys: string, overrides: Readonly<Record<string, string>>, voiceShortcut: string): ShortcutDefinition | null {
    const wanted = normalizeKeyText(keys);
    if (wanted === null) return null;
    return SHORTCUT_DEFINITIONS.find((definition) => definition.id !== id && bindingOf(definition, overrides, voiceShortcut) === wanted) ?? null;
}

export type RecordedInput =
    | { kind: "ignore" }
    | { kind: "cancel" }
    | { kind: "invalid" }
    | { kind: "bind"; keys: string };

type RecordedKey = Omit<KeyEventLike, "target" | "preventDefault" | "stopPropagation">;

/** What a key-down does while an action is being recorded. Modifiers alone wait for the key. */
export function recordKeyDown(event: RecordedKey): RecordedInput {
    if (event.isComposing === true || event.key === "Process" || event.repeat === true) return { kind: "ignore" };
    if (event.key === "Escape") return { kind: "cancel" };
    const combination = keyCombinationOfEvent(event);
    if (combination === null) return { kind: "ignore" };
    return isAcceptedShortcut(combination) ? { kind: "bind", keys: formatKeyCombination(combination) } : { kind: "invalid" };
}

/** A mouse button while recording: back and forward bind at once (with any modifiers held). */
export function recordMouseButton(event: { button: number; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): RecordedInput {
    const key = event.button === 3 ? MOUSE_BACK : event.button === 4 ? MOUSE_FORWARD : null;
    if (key === null) return { kind: "ignore" };
    return { kind: "bind", keys: formatKeyCombination({ ctrl: event.ctrlKey, meta: event.metaKey, alt: event.altKey, shift: event.shiftKey, key }) };
}

/** Detects two clean presses of Shift (nothing else pressed between them) released within the
 * window. Only the "search everywhere" action takes it. */
export class DoubleShiftDetector {
    private lastRelease: number | null = null;
    private clean = false;

    constructor(private readonly windowMs = 320) {}

    keyDown(event: { key: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean; repeat?: boolean }): void {
        if (event.key === "Shift" && !event.ctrlKey && !event.altKey && !event.metaKey) {
            if (event.repeat !== true) this.clean = true;
            return;
        }
        this.clean = false;
        this.lastRelease = null;
    }

    /** True when this release completes a double Shift. */
    keyUp(event: { key: string }, now: number): boolean {
        if (event.key !== "Shift") return false;
        const clean = this.clean;
        this.clean = false;
        if (!clean) {
            this.lastRelease = null;
            return false;
        }
        if (this.lastRelease !== null && now - this.lastRelease <= this.windowMs) {
            this.lastRelease = null;
            return true;
        }
        this.lastRelease = now;
        return false;
    }
}

export { DOUBLE_SHIFT, acceptShortcutText };

// The window's shortcut registry: turns key presses (and the mouse's back and forward buttons) into
// shortcut actions.
//
// A terminal needs many Ctrl and Alt combinations for itself: Ctrl+W, Ctrl+B, Ctrl+N and Ctrl+J are
// line-editing keys of the shells, Alt+B and Alt+F move by words, and so on. While a terminal has
// focus, such keys always go to the terminal; only shortcuts that no terminal uses (Ctrl+Shift
// combinations, Ctrl+Tab, Ctrl+comma, function keys, Meta, "Double Shift") act on the window.
import {
    DOUBLE_SHIFT,
    MOUSE_BACK,
    MOUSE_FORWARD,
    SHORTCUT_DEFINITIONS,
    VOICE_SHORTCUT_ID,
    formatKeyCombination,
    keyCombinationOfEvent,
    normalizeKeyText,
    type KeyCombination,
} from "./shortcutKeys";

/** The attribute a terminal view puts on its container; focus inside it counts as terminal focus. */
export const TERMINAL_FOCUS_ATTRIBUTE = "data-mivora-terminal";

export const DOUBLE_SHIFT_WINDOW_MS = 320;

export type ShortcutHandler = (event: Event) => void;

export function isTerminalTarget(target: EventTarget | null): boolean {
    const element = target as { closest?: (selector: string) => unknown } | null;
    return typeof element?.closest === "function" && element.closest(`[${TERMINAL_FOCUS_ATTRIBUTE}]`) != null;
}

const CTRL_CONTROL_KEYS = new Set(["[", "\\", "]", "^", "_", "@", "/", "Space", "2", "3", "4", "5", "6", "7", "8"]);
const EDITING_KEYS = new Set(["Left", "Right", "Up", "Down", "Home", "End", "Backspace", "Delete"]);

/** Whether a terminal reads this combination as input (a control character, an Alt/Meta-prefixed
 * key, or a word-wise editing key). */
export function isTerminalInputKey(combination: KeyCombination): boolean {
    const { ctrl, meta, alt, shift, key } = combination;
    if (meta || key === DOUBLE_SHIFT || key === MOUSE_BACK || key === MOUSE_FORWARD || key === "Tab") return false;
    if (/^F\d+$/.test(key)) return false;
    const printable = [...key].length === 1 || key === "Space";
    if (alt) return printable || EDITING_KEYS.has(key) || key === "Enter";
    if (!ctrl || shift) return false;
    return /^[A-Z]$/.test(key) || CTRL_CONTROL_KEYS.has(key) || EDITING_KEYS.has(key);
}

/** The binding of every shortcut: the default keys, replaced by the user's override; the voice
 * shortcut comes from its own setting. A cleared shortcut (empty text) has no binding. */
export function effectiveBindings(overrides: Readonly<Record<string, string>>, voiceShortcut: string): Map<string, string> {
    const bindings = new Map<string, string>();
    for (const definition of SHORTCUT_DEFINITIONS) {
        const chosen = definition.id === VOICE_SHORTCUT_ID ? voiceShortcut : (overrides[definition.id] ?? definition.defaultKeys);
        if (chosen.trim() === "") continue;
        const normal = normalizeKeyText(chosen) ?? normalizeKeyText(definition.defaultKeys);
        if (normal !== null) bindings.set(definition.id, normal);
    }
    return bindings;
}

export interface KeyEventLike {
    key: string;
    code: string;
    ctrlKey: boolean;
    metaKey: boolean;
    altKey: boolean;
    shiftKey: boolean;
    repeat?: boolean;
    isComposing?: boolean;
    target: EventTarget | null;
    preventDefault(): void;
    stopPropagation(): void;
}

interface MouseEventLike {
    button: number;
    ctrlKey: boolean;
    metaKey: boolean;
    altKey: boolean;
    shiftKey: boolean;
    target: EventTarget | null;
    preventDefault(): void;
    stopPropagation(): void;
}

export interface ShortcutRegistryOptions {
    /** Shortcut id -> key text in normal form. Read on every key press, so changes apply at once. */
    bindings: () => ReadonlyMap<string, string>;
    isTerminalTarget?: (target: EventTarget | null) => boolean;
    now?: () => number;
}

/** Takes every key and mouse-button event while a shortcut is being recorded. */
export interface ShortcutRecorder {
    keyDown(event: KeyboardEvent): void;
    keyUp(event: KeyboardEvent): void;
    mouseDown(event: MouseEvent): void;
    blur(): void;
}

export class ShortcutRegistry {
    private readonly handlers = new Map<string, ShortcutHandler[]>();
    private recorder: ShortcutRecorder | null = null;
    private readonly scopes = new Map(SHORTCUT_DEFINITIONS.map((definition) => [definition.id, definition.scope]));
    private readonly options: Required<ShortcutRegistryOptions>;
    private lastShiftRelease: number | null = null;
    private shiftClean = false;

    constructor(options: ShortcutRegistryOptions) {
        this.options = { isTerminalTarget, now: () => Date.now(), ...options };
    }

    /** Adds a handler; the most recently added handler of an id is the one called. */
    register(id: string, handler: ShortcutHandler): () => void {
        const list = this.handlers.get(id) ?? [];
        list.push(handler);
        this.handlers.set(id, list);
        return () => {
            const current = this.handlers.get(id);
            const index = current?.lastIndexOf(handler) ?? -1;
            if (current && index >= 0) current.splice(index, 1);
        };
    }

    /** Hands every key and mouse-button event to `recorder` instead of firing shortcuts, until the
     * returned function is called. The registry listens ahead of every view, so the recorder sees
     * the events first. */
    record(recorder: ShortcutRecorder): () => void {
        this.recorder = recorder;
        this.shiftClean = false;
        this.lastShiftRelease = null;
        return () => {
            if (this.recorder === recorder) this.recorder = null;
        };
    }

    /** Returns true when a shortcut fired (the event is then consumed). */
    handleKeyDown(event: KeyEventLike): boolean {
        if (event.isComposing) return false;
        if (event.key === "Shift" && !event.ctrlKey && !event.altKey && !event.metaKey) {
            if (!event.repeat) this.shiftClean = true;
            return false;
        }
        // Any other key between two Shift presses breaks a "Double Shift".
        this.shiftClean = false;
        this.lastShiftRelease = null;
        const combination = keyCombinationOfEvent(event);
        if (combination === null || event.repeat) return false;
        return this.fire(combination, event);
    }

    handleKeyUp(event: KeyEventLike): boolean {
        if (event.key !== "Shift") return false;
        const clean = this.shiftClean && !event.ctrlKey && !event.altKey && !event.metaKey;
        this.shiftClean = false;
        if (!clean) {
            this.lastShiftRelease = null;
            return false;
        }
        const now = this.options.now();
        if (this.lastShiftRelease !== null && now - this.lastShiftRelease <= DOUBLE_SHIFT_WINDOW_MS) {
            this.lastShiftRelease = null;
            return this.fire({ ctrl: false, meta: false, alt: false, shift: false, key: DOUBLE_SHIFT }, event);
        }
        this.lastShiftRelease = now;
        return false;
    }

    /** Mouse buttons 3 and 4 are the back and forward buttons. */
    handleMouseUp(event: MouseEventLike): boolean {
        const key = event.button === 3 ? MOUSE_BACK : event.button === 4 ? MOUSE_FORWARD : null;
        if (key === null) return false;
        return this.fire(
            { ctrl: event.ctrlKey, meta: event.metaKey, alt: event.altKey, shift: event.shiftKey, key },
            event,
        );
    }

    /** Listens on the window in the capture phase, ahead of every view. */
    attach(target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
        const keydown = (event: KeyboardEvent) => (this.recorder ? this.recorder.keyDown(event) : this.handleKeyDown(event));
        const keyup = (event: KeyboardEvent) => (this.recorder ? this.recorder.keyUp(event) : this.handleKeyUp(event));
        const mousedown = (event: MouseEvent) => this.recorder?.mouseDown(event);
        const mouseup = (event: MouseEvent) => {
            if (this.recorder) {
                // The recorder took the press; the release must not reach anything either.
                if (event.button === 3 || event.button === 4) event.preventDefault();
                return;
            }
            this.handleMouseUp(event);
        };
        const blur = () => {
            this.shiftClean = false;
            this.lastShiftRelease = null;
            this.recorder?.blur();
        };
        target.addEventListener("keydown", keydown, true);
        target.addEventListener("keyup", keyup, true);
        target.addEventListener("mousedown", mousedown, true);
        target.addEventListener("mouseup", mouseup, true);
        target.addEventListener("blur", blur);
        return () => {
            target.removeEventListener("keydown", keydown, true);
            target.removeEventListener("keyup", keyup, true);
            target.removeEventListener("mousedown", mousedown, true);
            target.removeEventListener("mouseup", mouseup, true);
            target.removeEventListener("blur", blur);
        };
    }

    private fire(combination: KeyCombination, event: KeyEventLike | MouseEventLike): boolean {
        const text = formatKeyCombination(combination);
        const inTerminal = this.options.isTerminalTarget(event.target);
        for (const [id, binding] of this.options.bindings()) {
            if (binding !== text) continue;
            const scope = this.scopes.get(id) ?? "app";
            if (scope === "terminal" ? !inTerminal : inTerminal && isTerminalInputKey(combination)) continue;
            const list = this.handlers.get(id);
            const handler = list?.[list.length - 1];
            if (handler === undefined) continue;
            event.preventDefault();
            event.stopPropagation();
            handler(event as unknown as Event);
            return true;
        }
        return false;
    }
}

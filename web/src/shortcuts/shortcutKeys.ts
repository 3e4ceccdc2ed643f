// Keyboard shortcut texts: the table of the interface's shortcuts, the normal form in which key
// combinations are stored ("Ctrl+Shift+F"), which combinations a user may choose, and the
// accelerator form of the global voice shortcut.

export const DOUBLE_SHIFT = "Double Shift";
export const MOUSE_BACK = "MouseBack";
export const MOUSE_FORWARD = "MouseForward";

export interface ShortcutDefinition {
    id: string;
    /** The key text shown for the default binding. */
    defaultKeys: string;
    textKey: string;
    /** "terminal" shortcuts are the terminal's own actions and fire only while a terminal has focus;
     * "app" shortcuts act on the window. */
    scope: "app" | "terminal";
}

export const SHORTCUT_DEFINITIONS: readonly ShortcutDefinition[] = [
    { id: "searchEverywhere", defaultKeys: "Double Shift", textKey: "settings.shortcuts.searchEverywhere", scope: "app" },
    { id: "globalTextSearch", defaultKeys: "Ctrl + Shift + F", textKey: "settings.shortcuts.globalTextSearch", scope: "app" },
    { id: "newSession", defaultKeys: "Ctrl + N", textKey: "settings.shortcuts.newSession", scope: "app" },
    { id: "toggleBottomRunner", defaultKeys: "Ctrl + J", textKey: "settings.shortcuts.toggleBottomRunner", scope: "app" },
    { id: "toggleSidebar", defaultKeys: "Ctrl + B", textKey: "settings.shortcuts.toggleSidebar", scope: "app" },
    { id: "closeTab", defaultKeys: "Ctrl + W", textKey: "settings.shortcuts.closeTab", scope: "app" },
    { id: "nextTab", defaultKeys: "Ctrl + Tab", textKey: "settings.shortcuts.nextTab", scope: "app" },
    { id: "openSettings", defaultKeys: "Ctrl + ,", textKey: "settings.shortcuts.openSettings", scope: "app" },
    { id: "clearInput", defaultKeys: "Ctrl + L", textKey: "settings.shortcuts.clearInput", scope: "terminal" },
    { id: "voiceInput", defaultKeys: "Ctrl + Shift + V", textKey: "settings.shortcuts.voiceInput", scope: "app" },
];

/** The shortcut whose binding is the setting `voiceShortcut` rather than an override. */
export const VOICE_SHORTCUT_ID = "voiceInput";

export interface KeyCombination {
    ctrl: boolean;
    meta: boolean;
    alt: boolean;
    shift: boolean;
    /** The key in its normal spelling, or "Double Shift". */
    key: string;
}

const MODIFIER_NAMES: Record<string, keyof Omit<KeyCombination, "key">> = {
    ctrl: "ctrl",
    control: "ctrl",
    cmd: "ctrl",
    command: "ctrl",
    commandorcontrol: "ctrl",
    cmdorctrl: "ctrl",
    meta: "meta",
    super: "meta",
    win: "meta",
    alt: "alt",
    option: "alt",
    shift: "shift",
};

const KEY_SPELLINGS: Record<string, string> = {
    " ": "Space",
    space: "Space",
    spacebar: "Space",
    tab: "Tab",
    esc: "Esc",
    escape: "Esc",
    enter: "Enter",
    return: "Enter",
    delete: "Delete",
    del: "Delete",
    backspace: "Backspace",
    up: "Up",
    arrowup: "Up",
    down: "Down",
    arrowdown: "Down",
    left: "Left",
    arrowleft: "Left",
    right: "Right",
    arrowright: "Right",
    mouseback: MOUSE_BACK,
    mouseforward: MOUSE_FORWARD,
    comma: ",",
    period: ".",
    home: "Home",
    end: "End",
    pageup: "PageUp",
    pagedown: "PageDown",
    insert: "Insert",
};

const REFUSED_KEYS = new Set(["unidentified", "dead", "process", "esc", "escape"]);

function spellKey(key: string): string | null {
    if (key === "") return null;
    const lower = key.toLowerCase();
    if (lower in KEY_SPELLINGS) return KEY_SPELLINGS[lower];
    if (/^f([1-9]|1[0-9]|2[0-4])$/.test(lower)) return lower.toUpperCase();
    if ([...key].length === 1) return key.toUpperCase();
    // Other named keys keep their name with a capital first letter.
    return key[0].toUpperCase() + key.slice(1);
}

/** Reads a key text in any of the forms the interface meets ("Ctrl + Shift + F", "Ctrl+Shift+F",
 * "CommandOrControl+Comma"). */
export function parseKeyText(text: string): KeyCombination | null {
    const trimmed = text.trim();
    if (trimmed.toLowerCase() === DOUBLE_SHIFT.toLowerCase()) {
        return { ctrl: false, meta: false, alt: false, shift: false, key: DOUBLE_SHIFT };
    }
    let parts = trimmed.split("+").map((part) => part.trim());
    // "Ctrl++" (or "Ctrl + +") names the plus key.
    if (parts.length >= 3 && parts[parts.length - 1] === "" && parts[parts.length - 2] === "") {
        parts = [...parts.slice(0, -2), "+"];
    }
    const combination: KeyCombination = { ctrl: false, meta: false, alt: false, shift: false, key: "" };
    for (let i = 0; i < parts.length; i++) {
        const part = parts[i];
        const modifier = MODIFIER_NAMES[part.toLowerCase()];
        if (i < parts.length - 1) {
            if (modifier === undefined) return null;
            combination[modifier] = true;
            continue;
        }
        if (modifier !== undefined) return null; // modifiers alone are no shortcut
        const key = spellKey(part);
        if (key === null) return null;
        combination.key = key;
    }
    return combination.key === "" ? null : combination;
}

/** The normal form: modifiers in the order Ctrl, Meta, Alt, Shift, joined with "+" before the key. */
export function formatKeyCombination(combination: KeyCombination): string {
    if (combination.key === DOUBLE_SHIFT) return DOUBLE_SHIFT;
    const parts: string[] = [];
    if (combination.ctrl) parts.push("Ctrl");
    if (combination.meta) parts.push("Meta");
    if (combination.alt) parts.push("Alt");
    if (combination.shift) parts.push("Shift");
    parts.push(combination.key);
    return parts.join("+");
}

export function normalizeKeyText(text: string): string | null {
    const combination = parseKeyText(text);
    return combination === null ? null : formatKeyCombination(combination);
}

function isFunctionKey(key: string): boolean {
    return /^F([1-9]|1[0-9]|2[0-4])$/.test(key);
}

/** Whether a user may bind this combination. */
export function isAcceptedShortcut(combination: KeyCombination): boolean {
    const { ctrl, meta, alt, shift, key } = combination;
    if (REFUSED_KEYS.has(key.toLowerCase())) return false;
    if (key === DOUBLE_SHIFT || key === MOUSE_BACK || key === MOUSE_FORWARD || isFunctionKey(key)) return true;
    if (!ctrl && !alt && !meta) return false;
    // Select all, copy and paste stay what they are.
    if (ctrl && !meta && !alt && !shift && (key === "A" || key === "C" || key === "V")) return false;
    return true;
}

/** The normal form of a shortcut a user records or an override read back, or null when it may not be
 * bound. */
export function acceptShortcutText(text: string): string | null {
    const combination = parseKeyText(text);
    if (combination === null || !isAcceptedShortcut(combination)) return null;
    return formatKeyCombination(combination);
}

const OVERRIDABLE_IDS = new Set(SHORTCUT_DEFINITIONS.map((definition) => definition.id).filter((id) => id !== VOICE_SHORTCUT_ID));

/** Keeps the overrides of known shortcuts whose key text may be bound, in normal form. An empty
 * text is kept: the user cleared that shortcut. */
export function normalizeShortcutOverrides(value: unknown): Record<string, string> {
    if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
    const result: Record<string, string> = {};
    for (const [id, keys] of Object.entries(value as Record<string, unknown>)) {
        if (!OVERRIDABLE_IDS.has(id) || typeof keys !== "string") continue;
        if (keys.trim() === "") {
            result[id] = "";
            continue;
        }
        const accepted = acceptShortcutText(keys);
        if (accepted !== null) result[id] = accepted;
    }
    return result;
}

/** The accelerator text of a global shortcut, or null for what cannot be global (mouse buttons,
 * "Double Shift"). */
export function toGlobalAccelerator(text: string): string | null {
    const combination = parseKeyText(text);
    if (combination === null) return null;
    const { key } = combination;
    if (key === DOUBLE_SHIFT || key === MOUSE_BACK || key === MOUSE_FORWARD) return null;
    const parts: string[] = [];
    if (combination.ctrl) parts.push("CommandOrControl");
    if (combination.meta) parts.push("Meta");
    if (combination.alt) parts.push("Alt");
    if (combination.shift) parts.push("Shift");
    parts.push(key === "," ? "Comma" : key === "." ? "Period" : key);
    return parts.join("+");
}

/** The key of a keyboard event in normal spelling. Letters and digits come from the physical key, so
 * that Shift or Alt do not change them. */
export function eventKeyName(event: Pick<KeyboardEvent, "key" | "code">): string | null {
    const code = event.code ?? "";
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    const key = event.key ?? "";
    if (["Control", "Shift", "Alt", "Meta", "OS", "AltGraph", "CapsLock"].includes(key)) return null;
    return spellKey(key);
}

/** The combination of a keyboard event, or null while only modifiers are down. */
export function keyCombinationOfEvent(
    event: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">,
): KeyCombination | null {
    const key = eventKeyName(event);
    if (key === null) return null;
    return { ctrl: event.ctrlKey, meta: event.metaKey, alt: event.altKey, shift: event.shiftKey, key };
}

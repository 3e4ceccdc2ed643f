// The view's own keys: Ctrl+C copies when text is selected (otherwise it goes to the process as
// usual), Ctrl+V pastes from the clipboard (a repeat within 150 ms is ignored: a held key must not
// paste the same text many times over).

export const PASTE_REPEAT_MS = 150;

export interface KeyTarget {
    hasSelection(): boolean;
    getSelection(): string;
    clearSelection(): void;
    /** Feeds text to the process as a paste. */
    paste(text: string): void;
}

export interface ClipboardAccess {
    readText(): Promise<string>;
    writeText(text: string): Promise<void>;
}

interface KeyEventLike {
    type: string;
    key: string;
    ctrlKey: boolean;
    shiftKey: boolean;
    altKey: boolean;
    metaKey: boolean;
    preventDefault(): void;
}

export interface TerminalKeyOptions {
    target: KeyTarget;
    clipboard: () => ClipboardAccess | undefined;
    /** Input is accepted (pasting into a stopped session does nothing). */
    inputEnabled: () => boolean;
    logger?: Pick<Console, "warn">;
    now?: () => number;
}

/** A handler for xterm's custom key event hook: false means the view handled the key. */
export function createTerminalKeyHandler(options: TerminalKeyOptions): (event: KeyEventLike) => boolean {
    const now = options.now ?? (() => Date.now());
    const logger = options.logger ?? console;
    let lastPasteAt = Number.NEGATIVE_INFINITY;
    return (event) => {
        const plainCtrl = event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey;
        if (!plainCtrl) return true;
        const key = event.key.toLowerCase();
        if (key === "c") {
            if (!options.target.hasSelection()) return true;
            event.preventDefault();
            if (event.type !== "keydown") return false;
            const text = options.target.getSelection();
            options.target.clearSelection();
            options.clipboard()
                ?.writeText(text)
                .catch((error: unknown) => logger.warn("Could not copy the terminal selection:", error));
            return false;
        }
        if (key === "v") {
            // The browser's own paste would feed the text a second time.
            event.preventDefault();
            if (event.type !== "keydown") return false;
            const at = now();
            if (at - lastPasteAt < PASTE_REPEAT_MS) return false;
            lastPasteAt = at;
            if (!options.inputEnabled()) return false;
            const clipboard = options.clipboard();
            if (clipboard === undefined) return false;
            clipboard.readText().then(
                (text) => {
                    if (text.length > 0 && options.inputEnabled()) options.target.paste(text);
                },
                (error: unknown) => logger.warn("Could not read the clipboard:", error),
            );
            return false;
        }
        return true;
    };
}

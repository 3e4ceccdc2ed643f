// Toast texts often carry a program's output; escape sequences are taken out and long texts are
// shortened for the collapsed view.

export const TOAST_TEXT_LIMIT = 300;

// CSI (ESC [ or the single byte 0x9B) ... final byte; OSC (ESC ] or 0x9D) ... BEL or ST; and the
// two-character escapes (ESC followed by one byte from 0x20 to 0x7E).
export const TERMINAL_ESCAPES = /(?:\u001b\[|\u009b)[0-?]*[ -/]*[@-~]|(?:\u001b\]|\u009d)[\s\S]*?(?:\u0007|\u001b\\|\u009c|$)|\u001b[ -~]/g;

export function cleanToastText(text: string): string {
    return text.replace(TERMINAL_ESCAPES, "");
}

/** The collapsed form of a long text: its first 299 characters, trimmed, and "…". */
export function collapseToastText(text: string): { text: string; truncated: boolean } {
    const characters = [...text];
    if (characters.length <= TOAST_TEXT_LIMIT) return { text, truncated: false };
    return { text: `${characters.slice(0, TOAST_TEXT_LIMIT - 1).join("").trim()}…`, truncated: true };
}

// The voice text hook: the terminal's input element carries `mivoraPasteVoiceText(text)`, which
// the application calls (through a script in the focused page) to paste recognised speech. Line
// breaks become spaces unless the program enabled bracketed paste, since a line break would submit
// what was said so far. The paste is refused while the view cannot take it.

export const VOICE_PASTE_REFUSED = "terminal.clipboardSessionChanged";

export interface VoicePasteTarget {
    /** The view is mounted, not restoring, input is enabled and the session is active and not
     * starting. */
    canPaste(): boolean;
    bracketedPaste(): boolean;
    paste(text: string): void;
}

export type VoicePasteElement = HTMLElement & { mivoraPasteVoiceText?: (text: string) => void };

export function voicePasteText(text: string, bracketed: boolean): string {
    return bracketed ? text : text.replace(/\r\n|\r|\n/g, " ");
}

/** Puts the hook on `element`; the returned function takes it off again. */
export function installVoicePasteHook(element: VoicePasteElement, target: VoicePasteTarget): () => void {
    const hook = (text: string) => {
        const document = element.ownerDocument;
        const focused = document.hasFocus() && document.activeElement === element;
        if (!focused || !target.canPaste()) throw new Error(VOICE_PASTE_REFUSED);
        target.paste(voicePasteText(String(text), target.bracketedPaste()));
    };
    element.mivoraPasteVoiceText = hook;
    return () => {
        if (element.mivoraPasteVoiceText === hook) delete element.mivoraPasteVoiceText;
    };
}

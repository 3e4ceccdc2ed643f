// The line the user is typing, followed locally from the keys sent to the process: printable text
// is appended, Backspace removes one character, Ctrl+U and Ctrl+C clear, Ctrl+W removes the last
// word, and Enter commits. Escape sequences (arrows, function keys, Alt combinations) are skipped;
// one cut off at the end of the input is kept until the next key completes it. Text inside a
// bracketed paste is taken as typed, its line breaks included.
import { escapeSequenceEnd } from "./syncOutputBatcher";

const PASTE_START = "\x1b[200~";
const PASTE_END = "\x1b[201~";

export class TypedLineTracker {
    private line = "";
    private pending = "";
    private inPaste = false;

    get text(): string {
        return this.line;
    }

    clear(): void {
        this.line = "";
    }

    /** Follows `data`; returns the lines Enter committed, in order. */
    input(data: string): string[] {
        const committed: string[] = [];
        const text = this.pending + data;
        this.pending = "";
        let index = 0;
        while (index < text.length) {
            const char = text[index];
            if (char === "\x1b") {
                const end = escapeSequenceEnd(text, index);
                if (end < 0) {
                    this.pending = text.slice(index);
                    break;
                }
                const sequence = text.slice(index, end);
                if (sequence === PASTE_START) this.inPaste = true;
                else if (sequence === PASTE_END) this.inPaste = false;
                index = end;
                continue;
            }
            const code = char.charCodeAt(0);
            if (this.inPaste && (char === "\r" || char === "\n")) {
                // "\r\n" in a paste is one line break.
                if (!(char === "\n" && text[index - 1] === "\r")) this.line += "\n";
            } else if (char === "\r") {
                committed.push(this.line);
                this.line = "";
            } else if (code === 0x7f || code === 0x08) {
                this.line = dropLastCharacter(this.line);
            } else if (code === 0x15 || code === 0x03) {
                this.line = "";
            } else if (code === 0x17) {
                this.line = this.line.replace(/\S*\s*$/u, "");
            } else if (code >= 0x20) {
                this.line += char;
            }
            index += 1;
        }
        return committed;
    }
}

function dropLastCharacter(line: string): string {
    const characters = [...line];
    characters.pop();
    return characters.join("");
}

// Synchronised output: agents wrap each redraw in CSI ? 2026 h … CSI ? 2026 l. Written piecewise,
// such a frame shows half-drawn screens and a cursor jumping about, so the batcher holds a frame
// until it is complete and hands it to the emulator in one write. A frame that stays open is
// released 32 ms after its start when the user typed within the last 150 ms (typing must echo
// quickly), else 250 ms; a frame that hid the cursor without showing it again, or text ending
// inside an escape sequence, is held 16 ms more for what completes it; 256 KiB held is released at
// once. A cursor-show inside a released batch moves to its end, so the cursor appears only where
// the frame leaves it.
//
// Agents that keep a stable cursor (Codex) hide it while they redraw; when the user types and the
// cursor is still hidden, it is shown again 32 ms after the typing (at most 250 ms after the first
// key of a burst).
import { HeldOutput, noop, type OutputWrite } from "./outputStage";

export const SYNC_FRAME_TYPING_DELAY_MS = 32;
export const SYNC_FRAME_DELAY_MS = 250;
export const RECENT_TYPING_MS = 150;
export const INCOMPLETE_HOLD_MS = 16;
export const SYNC_BATCH_MAX_CHARS = 256 * 1024;
export const STABLE_CURSOR_DELAY_MS = 32;
export const STABLE_CURSOR_MAX_DELAY_MS = 250;

const CURSOR_SHOW = "\x1b[?25h";

type CursorOp = "show" | "hide" | null;

export interface SyncOutputBatcherOptions {
    /** The agent keeps a stable cursor (Codex): show it again after typing. */
    stableCursor?: boolean;
    now?: () => number;
}

/** Where the escape sequence starting at `start` (an ESC) ends, exclusive; -1 when the text ends
 * inside it. A sequence broken off by a control character ends before that character. */
export function escapeSequenceEnd(text: string, start: number): number {
    const length = text.length;
    if (start + 1 >= length) return -1;
    const kind = text.charCodeAt(start + 1);
    if (kind === 0x5b) {
        // CSI: parameters and intermediates, then a final byte.
        for (let j = start + 2; j < length; j++) {
            const code = text.charCodeAt(j);
            if (code >= 0x40 && code <= 0x7e) return j + 1;
            if (code < 0x20 || code > 0x3f) return j;
        }
        return -1;
    }
    if (kind === 0x5d || kind === 0x50 || kind === 0x58 || kind === 0x5e || kind === 0x5f) {
        // OSC, DCS, SOS, PM, APC: a string up to BEL (OSC) or ST.
        for (let j = start + 2; j < length; j++) {
            const code = text.charCodeAt(j);
            if (code === 0x07 && kind === 0x5d) return j + 1;
            if (code === 0x1b) {
                if (j + 1 >= length) return -1;
                return text.charCodeAt(j + 1) === 0x5c ? j + 2 : j;
            }
        }
        return -1;
    }
    if (kind === 0x4f) {
        // SS3: one more character (the application-mode arrows and F1 to F4).
        return start + 2 >= length ? -1 : start + 3;
    }
    if (kind >= 0x20 && kind <= 0x2f) {
        let j = start + 1;
        while (j < length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j++;
        return j >= length ? -1 : j + 1;
    }
    return start + 2;
}

/** The private modes a CSI ? … h/l sequence sets (true) or resets (false). */
function privateModes(sequence: string): { set: boolean; modes: string[] } | null {
    if (sequence.length < 4 || sequence[2] !== "?") return null;
    const final = sequence[sequence.length - 1];
    if (final !== "h" && final !== "l") return null;
    return { set: final === "h", modes: sequence.slice(3, -1).split(";") };
}

export class SyncOutputBatcher {
    private readonly held = new HeldOutput();
    private readonly now: () => number;
    private readonly stableCursor: boolean;
    /** The text since the last complete sequence, when it ends inside one (held in `held` too). */
    private tail = "";
    private inFrame = false;
    private frameDeadline = 0;
    private batchHadFrame = false;
    private batchCursor: CursorOp = null;
    private timer: ReturnType<typeof setTimeout> | null = null;
    private timerAt = 0;
    private timerReason: "frame" | "hold" = "hold";
    private lastInputAt = Number.NEGATIVE_INFINITY;
    /** Whether the cursor is hidden as far as the emulator has been told. */
    private cursorHidden = false;
    private typingStartedAt: number | null = null;
    private cursorTimer: ReturnType<typeof setTimeout> | null = null;
    private disposed = false;

    constructor(
        private readonly next: OutputWrite,
        options: SyncOutputBatcherOptions = {},
    ) {
        this.now = options.now ?? (() => Date.now());
        this.stableCursor = options.stableCursor ?? false;
    }

    get isHolding(): boolean {
        return !this.held.isEmpty;
    }

    write(data: string, parsed: () => void): void {
        if (this.disposed) {
            parsed();
            return;
        }
        // Nothing held, no frame open and no escape sequence: the text passes as it is, with
        // nothing to scan or join (plain output such as a long listing).
        if (!this.inFrame && this.held.isEmpty && data.indexOf("\x1b") < 0) {
            this.next(data, parsed);
            return;
        }
        this.held.add(data, parsed);
        const text = this.tail + data;
        const complete = this.scan(text);
        this.tail = text.slice(complete);
        if (this.held.length >= SYNC_BATCH_MAX_CHARS) {
            this.flush();
        } else if (this.inFrame) {
            // An open frame waits for its own deadline, also when a short hold was armed before
            // it started.
            if (this.timer === null || this.timerAt !== this.frameDeadline) this.setTimer(this.frameDeadline, "frame");
        } else if ((this.batchHadFrame && this.batchCursor === "hide") || this.tail.length > 0) {
            if (this.timer === null || this.timerReason !== "hold") {
                const at = this.now() + INCOMPLETE_HOLD_MS;
                this.setTimer(this.timer === null ? at : Math.min(at, this.timerAt), "hold");
            }
        } else {
            this.flush();
        }
    }

    /** The user typed: frames opened from now on are released sooner, and a stable cursor the
     * agent hid is shown again shortly. */
    noteInput(): void {
        const now = this.now();
        this.lastInputAt = now;
        if (!this.stableCursor || this.disposed) return;
        if (this.typingStartedAt === null) this.typingStartedAt = now;
        if (this.cursorTimer !== null) clearTimeout(this.cursorTimer);
        const latest = this.typingStartedAt + STABLE_CURSOR_MAX_DELAY_MS;
        const delay = Math.max(0, Math.min(STABLE_CURSOR_DELAY_MS, latest - now));
        this.cursorTimer = setTimeout(() => this.showStableCursor(), delay);
    }

    /** Hands on everything held now. */
    flush(): void {
        this.clearTimer();
        if (this.held.isEmpty) return;
        let { data, parsed } = this.held.take();
        if (this.batchHadFrame && this.batchCursor === "show") {
            const parts = data.split(CURSOR_SHOW);
            if (parts.length > 1 && parts[parts.length - 1] !== "") data = parts.join("") + CURSOR_SHOW;
        }
        if (this.batchCursor !== null) this.cursorHidden = this.batchCursor === "hide";
        this.batchCursor = null;
        this.batchHadFrame = this.inFrame;
        this.tail = "";
        this.next(data, parsed);
    }

    dispose(): void {
        this.disposed = true;
        this.clearTimer();
        if (this.cursorTimer !== null) clearTimeout(this.cursorTimer);
        this.cursorTimer = null;
        this.held.settle();
    }

    /** Follows the frame and cursor state through `text`; returns where an unfinished sequence
     * at its end starts (the text's length when there is none). */
    private scan(text: string): number {
        let index = text.indexOf("\x1b");
        while (index >= 0) {
            const end = escapeSequenceEnd(text, index);
            if (end < 0) return index;
            if (text.charCodeAt(index + 1) === 0x5b) this.noteSequence(text.slice(index, end));
            index = text.indexOf("\x1b", Math.max(end, index + 1));
        }
        return text.length;
    }

    private noteSequence(sequence: string): void {
        const modes = privateModes(sequence);
        if (modes === null) return;
        for (const mode of modes.modes) {
            if (mode === "25") {
                this.batchCursor = modes.set ? "show" : "hide";
            } else if (mode === "2026") {
                if (modes.set && !this.inFrame) {
                    this.inFrame = true;
                    this.batchHadFrame = true;
                    const typing = this.now() - this.lastInputAt <= RECENT_TYPING_MS;
                    this.frameDeadline = this.now() + (typing ? SYNC_FRAME_TYPING_DELAY_MS : SYNC_FRAME_DELAY_MS);
                } else if (!modes.set) {
                    this.inFrame = false;
                }
            }
        }
    }

    private showStableCursor(): void {
        this.cursorTimer = null;
        this.typingStartedAt = null;
        if (this.disposed) return;
        // A batch still held may hide or show it; what counts is what the emulator shows now and
        // what the held batch will leave.
        const hidden = this.batchCursor === null ? this.cursorHidden : this.batchCursor === "hide";
        if (!hidden) return;
        this.flush();
        this.cursorHidden = false;
        this.next(CURSOR_SHOW, noop);
    }

    private setTimer(at: number, reason: "frame" | "hold"): void {
        this.clearTimer();
        this.timerAt = at;
        this.timerReason = reason;
        this.timer = setTimeout(() => {
            this.timer = null;
            this.flush();
        }, Math.max(0, at - this.now()));
    }

    private clearTimer(): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { escapeSequenceEnd, SyncOutputBatcher } from "./syncOutputBatcher";

const BEGIN = "\x1b[?2026h";
const END = "\x1b[?2026l";
const HIDE = "\x1b[?25l";
const SHOW = "\x1b[?25h";

/** A batcher whose emulator parses at once; records what reached it and which writes were acked. */
function harness(options: { stableCursor?: boolean } = {}) {
    const written: string[] = [];
    const acked: number[] = [];
    const batcher = new SyncOutputBatcher((data, parsed) => {
        written.push(data);
        parsed();
    }, options);
    let count = 0;
    const write = (data: string) => {
        const id = ++count;
        batcher.write(data, () => acked.push(id));
        return id;
    };
    return { batcher, written, acked, write };
}

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

describe("escapeSequenceEnd", () => {
    it.each([
        ["CSI", "\x1b[?2026h rest", 8],
        ["CSI cut off", "\x1b[?20", -1],
        ["CSI broken by a control character", "\x1b[12\rx", 4],
        ["OSC ended by BEL", "\x1b]0;title\x07x", 10],
        ["OSC ended by ST", "\x1b]0;t\x1b\\x", 7],
        ["OSC cut off before ST", "\x1b]0;t\x1b", -1],
        ["DCS ended by ST", "\x1bPq#0\x1b\\", 7],
        ["charset designation", "\x1b(Bx", 3],
        ["two-character escape", "\x1b7x", 2],
        ["SS3", "\x1bOAx", 3],
        ["SS3 cut off", "\x1bO", -1],
        ["lone ESC", "\x1b", -1],
    ])("%s", (_name, text, end) => {
        expect(escapeSequenceEnd(text, 0)).toBe(end);
    });
});

describe("SyncOutputBatcher", () => {
    it("passes plain output and whole frames through at once", () => {
        const h = harness();
        h.write("hello");
        h.write(`${BEGIN}frame${END}`);
        expect(h.written).toEqual(["hello", `${BEGIN}frame${END}`]);
        expect(h.acked).toEqual([1, 2]);
    });

    it("holds a frame written in pieces and hands it on in one write, acknowledging every piece then", () => {
        const h = harness();
        h.write(`${BEGIN}top`);
        h.write("middle");
        vi.advanceTimersByTime(100);
        expect(h.written).toEqual([]);
        expect(h.acked).toEqual([]);
        h.write(`bottom${END}`);
        expect(h.written).toEqual([`${BEGIN}topmiddlebottom${END}`]);
        expect(h.acked).toEqual([1, 2, 3]);
    });

    it.each([
        ["no recent typing", null, 250],
        ["typing 100 ms before the frame", 100, 32],
        ["typing 150 ms before the frame", 150, 32],
        ["typing 200 ms before the frame", 200, 250],
    ])("releases a frame that stays open (%s) after %s ms", (_name, typedBefore, delay) => {
        const h = harness();
        if (typedBefore !== null) {
            h.batcher.noteInput();
            vi.advanceTimersByTime(typedBefore);
        }
        h.write(`${BEGIN}partial`);
        vi.advanceTimersByTime(delay - 1);
        expect(h.written).toEqual([]);
        vi.advanceTimersByTime(1);
        expect(h.written).toEqual([`${BEGIN}partial`]);
    });

    it("keeps releasing promptly once an overlong frame was released", () => {
        const h = harness();
        h.write(`${BEGIN}a`);
        vi.advanceTimersByTime(250);
        h.write("b");
        vi.advanceTimersByTime(0);
        expect(h.written).toEqual([`${BEGIN}a`, "b"]);
    });

    it.each([
        ["a frame that hides the cursor and leaves it hidden", `${BEGIN}${HIDE}draw${END}`],
        ["text ending inside an escape sequence", "text\x1b[3"],
        ["text ending inside an OSC string", "text\x1b]0;ti"],
    ])("holds %s for 16 ms", (_name, data) => {
        const h = harness();
        h.write(data);
        vi.advanceTimersByTime(15);
        expect(h.written).toEqual([]);
        vi.advanceTimersByTime(1);
        expect(h.written).toEqual([data]);
    });

    // Plain text (no ESC) takes a shortcut when nothing is held; after any held state it must
    // still wait for, or join, what came before it.
    it.each([
        ["plain writes", ["a", "b"], ["a", "b"], ["a", "b"]],
        ["plain text completing a sequence cut off at ESC", ["x\x1b", "7y"], ["x\x1b7y"], ["x\x1b7y"]],
        ["plain text completing a cut-off CSI", ["x\x1b[3", "1my"], ["x\x1b[31my"], ["x\x1b[31my"]],
        ["plain text after a frame that left the cursor hidden", [`${BEGIN}${HIDE}a${END}`, "b"], [], [`${BEGIN}${HIDE}a${END}b`]],
        ["plain text inside an open frame", [`${BEGIN}a`, "b"], [], [`${BEGIN}ab`]],
        ["plain text after an ESC that starts the next write", ["a", `\x1b[1mb`, "c"], ["a", "\x1b[1mb", "c"], ["a", "\x1b[1mb", "c"]],
    ])("hands on %s in order", (_name, writes, atOnce, later) => {
        const h = harness();
        const ids = writes.map((data) => h.write(data));
        expect(h.written).toEqual(atOnce);
        vi.advanceTimersByTime(250);
        expect(h.written).toEqual(later);
        expect(h.acked).toEqual(ids);
    });

    it("keeps holding plain text while a frame released by its deadline is still open", () => {
        const h = harness();
        h.write(`${BEGIN}a`);
        vi.advanceTimersByTime(250);
        h.write("b");
        expect(h.written).toEqual([`${BEGIN}a`]);
        h.write(`c${END}`);
        expect(h.written).toEqual([`${BEGIN}a`, `bc${END}`]);
        h.write("d");
        expect(h.written).toEqual([`${BEGIN}a`, `bc${END}`, "d"]);
    });

    it("releases a held incomplete sequence as soon as the next write completes it", () => {
        const h = harness();
        h.write(`x\x1b[?20`);
        h.write(`26hframe${END}`);
        expect(h.written).toEqual([`x${BEGIN}frame${END}`]);
    });

    it("sees a frame start split across two writes", () => {
        const h = harness();
        h.write(`x\x1b[?20`);
        h.write(`26hframe`);
        vi.advanceTimersByTime(100);
        expect(h.written).toEqual([]);
        h.write(END);
        expect(h.written).toEqual([`x${BEGIN}frame${END}`]);
    });

    it("releases a frame held behind a hidden cursor when the cursor is shown", () => {
        const h = harness();
        h.write(`${BEGIN}${HIDE}a${END}`);
        h.write(`${BEGIN}b${SHOW}${END}`);
        expect(h.written).toEqual([`${BEGIN}${HIDE}a${END}${BEGIN}b${END}${SHOW}`]);
    });

    it("releases 256 KiB at once, even inside a frame", () => {
        const h = harness();
        h.write(BEGIN);
        h.write("x".repeat(256 * 1024));
        expect(h.written).toHaveLength(1);
        expect(h.written[0]).toHaveLength(256 * 1024 + BEGIN.length);
    });

    it.each([
        ["moves a cursor-show inside a frame to its end", `${BEGIN}${HIDE}a${SHOW}b${END}`, `${BEGIN}${HIDE}ab${END}${SHOW}`],
        ["leaves a cursor-show that is already last", `${BEGIN}a${END}${SHOW}`, `${BEGIN}a${END}${SHOW}`],
        ["leaves a show followed by a hide (the frame ends hidden)", `${BEGIN}${SHOW}a${HIDE}${END}`, `${BEGIN}${SHOW}a${HIDE}${END}`],
        ["leaves output outside frames alone", `a${SHOW}b`, `a${SHOW}b`],
    ])("%s", (_name, data, expected) => {
        const h = harness();
        h.write(data);
        vi.advanceTimersByTime(16);
        expect(h.written.join("")).toBe(expected);
    });

    it("shows a hidden stable cursor again 32 ms after typing, and at most 250 ms into a burst", () => {
        const h = harness({ stableCursor: true });
        h.write(`${BEGIN}${HIDE}prompt${END}`);
        vi.advanceTimersByTime(16);
        h.written.length = 0;
        h.batcher.noteInput();
        vi.advanceTimersByTime(31);
        expect(h.written).toEqual([]);
        vi.advanceTimersByTime(1);
        expect(h.written).toEqual([SHOW]);

        // The agent hides it again; the user types a key every 20 ms.
        h.write(`${BEGIN}${HIDE}x${END}`);
        vi.advanceTimersByTime(16);
        h.written.length = 0;
        for (let elapsed = 0; elapsed < 240; elapsed += 20) {
            h.batcher.noteInput();
            vi.advanceTimersByTime(20);
        }
        expect(h.written).toEqual([]);
        h.batcher.noteInput();
        vi.advanceTimersByTime(10);
        expect(h.written).toEqual([SHOW]);
    });

    it.each([
        ["the cursor is visible", { stableCursor: true }, `${BEGIN}x${END}`],
        ["the agent has no stable cursor", { stableCursor: false }, `${BEGIN}${HIDE}x${END}`],
    ])("does not show the cursor after typing when %s", (_name, options, frame) => {
        const h = harness(options);
        h.write(frame);
        vi.advanceTimersByTime(16);
        h.written.length = 0;
        h.batcher.noteInput();
        vi.advanceTimersByTime(300);
        expect(h.written).toEqual([]);
    });

    it("acknowledges what it holds when it is disposed", () => {
        const h = harness();
        h.write(`${BEGIN}a`);
        h.batcher.dispose();
        expect(h.acked).toEqual([1]);
        expect(h.written).toEqual([]);
        h.write("late");
        expect(h.acked).toEqual([1, 2]);
        vi.advanceTimersByTime(1000);
        expect(h.written).toEqual([]);
    });
});

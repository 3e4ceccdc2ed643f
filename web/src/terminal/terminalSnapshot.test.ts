import { Terminal as HeadlessTerminal } from "@xterm/headless";
import { describe, expect, it, vi } from "vitest";

vi.mock("../bridge", () => ({ invoke: vi.fn(async () => null) }));

import {
    captureTerminalSnapshot,
    checkTerminalSnapshot,
    restoreChunks,
    restoreShellHistory,
    restoreTerminalSnapshot,
    type ShellHistoryTarget,
    utf8Length,
    type RestoreTarget,
    type SerializeRequest,
    type SnapshotSource,
    type TerminalScreenSnapshot,
} from "./terminalSnapshot";

const MiB = 1024 * 1024;
const base: TerminalScreenSnapshot = { version: 1, data: "hi", cols: 80, rows: 24, viewportY: 0, scrollback: 10, selection: null };

describe("snapshot rules", () => {
    it.each<[string, Record<string, unknown>, string | null]>([
        ["a plain screen", {}, null],
        ["the smallest grid", { cols: 2, rows: 1 }, null],
        ["the widest grid within the cell limit", { cols: 4096, rows: 256 }, null],
        ["version 2", { version: 2 }, "Invalid runner output snapshot"],
        ["one column", { cols: 1 }, "Invalid runner output snapshot"],
        ["zero rows", { rows: 0 }, "Invalid runner output snapshot"],
        ["too many rows", { rows: 4097 }, "Invalid runner output snapshot"],
        ["too many cells", { cols: 4096, rows: 257 }, "Invalid runner output snapshot"],
        ["fractional columns", { cols: 80.5 }, "Invalid runner output snapshot"],
        ["negative viewport", { viewportY: -1 }, "Invalid runner output snapshot"],
        ["scrollback over 50,000", { scrollback: 50_001 }, "Invalid runner output snapshot"],
        ["data that is no text", { data: 7 }, "Invalid runner output snapshot"],
        ["a selection inside the kept buffer", { selection: { startColumn: 0, startRow: 0, endColumn: 80, endRow: 33 } }, null],
        ["a selection below the kept buffer", { selection: { startColumn: 0, startRow: 0, endColumn: 1, endRow: 34 } }, "Invalid runner output snapshot selection"],
        ["a selection ending before it starts", { selection: { startColumn: 5, startRow: 3, endColumn: 2, endRow: 3 } }, "Invalid runner output snapshot selection"],
        ["an empty selection", { selection: { startColumn: 5, startRow: 3, endColumn: 5, endRow: 3 } }, "Invalid runner output snapshot selection"],
        ["a selection past the last column", { selection: { startColumn: 0, startRow: 0, endColumn: 81, endRow: 0 } }, "Invalid runner output snapshot selection"],
        ["a selection with a missing field", { selection: { startColumn: 0, startRow: 0, endRow: 1 } }, "Invalid runner output snapshot selection"],
    ])("%s", (_name, patch, error) => {
        const checked = checkTerminalSnapshot({ ...base, ...patch });
        expect(checked.ok ? null : checked.error).toBe(error);
    });

    it("refuses data over 32 MiB, counted in UTF-8 bytes", () => {
        // 11 Mi three-byte characters are 33 MiB although the text is only 11 Mi code units long.
        const wide = "界".repeat(11 * MiB);
        expect(checkTerminalSnapshot({ ...base, data: wide })).toEqual({ ok: false, error: "Runner output snapshot exceeds 32 MiB" });
        expect(checkTerminalSnapshot({ ...base, data: "a".repeat(32 * MiB - 200) }).ok).toBe(true);
    });

    it("counts UTF-8 bytes of surrogate pairs and lone halves", () => {
        expect(utf8Length("a\u00e9界😀")).toBe(1 + 2 + 3 + 4);
        expect(utf8Length("\ud83d")).toBe(3);
    });
});

function fakeSource(patch: Partial<{ cols: number; rows: number; baseY: number; viewportY: number; type: "normal" | "alternate"; selection: SnapshotSource["getSelectionPosition"] }> = {}): SnapshotSource {
    const { cols = 100, rows = 30, baseY = 20_000, viewportY = baseY, type = "normal" } = patch;
    return {
        cols,
        rows,
        buffer: { active: { type, baseY: type === "normal" ? baseY : 0, viewportY: type === "normal" ? viewportY : 0 }, normal: { baseY } },
        getSelectionPosition: patch.selection ?? (() => undefined),
    };
}

describe("capturing for recovery", () => {
    it("starts at the smallest of the limits and halves the scrollback until the JSON fits", () => {
        const requests: SerializeRequest[] = [];
        // Pretend each kept line costs 4 KiB: 5,000 lines are 20 MiB, 1,250 are 5 MiB.
        const serialize = (request: SerializeRequest) => {
            requests.push(request);
            return "x".repeat((request.scrollback + 30) * 4096);
        };
        const snapshot = captureTerminalSnapshot(fakeSource(), { serialize });
        expect(requests.map((request) => request.scrollback)).toEqual([2621, 1310]);
        expect(requests[0]).toEqual({ scrollback: 2621, excludeModes: true, excludeAltBuffer: false });
        expect(snapshot?.scrollback).toBe(1310);
        expect(utf8Length(JSON.stringify(snapshot))).toBeLessThanOrEqual(8 * MiB);
    });

    it("keeps no more scrollback than there are lines above the screen", () => {
        const serialize = vi.fn(() => "screen");
        const snapshot = captureTerminalSnapshot(fakeSource({ baseY: 12 }), { serialize });
        expect(serialize).toHaveBeenCalledTimes(1);
        expect(snapshot).toMatchObject({ scrollback: 12, viewportY: 12, cols: 100, rows: 30, data: "screen" });
    });

    it("places viewport and selection relative to the kept lines and drops a selection reaching above them", () => {
        const serialize = () => "s";
        const inside = captureTerminalSnapshot(
            fakeSource({ cols: 50, baseY: 6000, viewportY: 5500, selection: () => ({ start: { x: 3, y: 5600 }, end: { x: 7, y: 5601 } }) }),
            { serialize },
        );
        // 5,000 lines kept: the kept buffer starts at line 1,000.
        expect(inside).toMatchObject({ scrollback: 5000, viewportY: 4500, selection: { startColumn: 3, startRow: 4600, endColumn: 7, endRow: 4601 } });
        const above = captureTerminalSnapshot(fakeSource({ cols: 50, baseY: 6000, selection: () => ({ start: { x: 0, y: 10 }, end: { x: 4, y: 10 } }) }), { serialize });
        expect(above?.selection).toBeNull();
    });

    it.each([
        ["too many columns", { cols: 4097, rows: 10 }],
        ["too many rows", { cols: 10, rows: 4097 }],
        ["too many cells", { cols: 2048, rows: 1024 }],
    ])("skips a grid with %s", (_name, grid) => {
        const warn = vi.fn();
        const serialize = vi.fn(() => "");
        expect(captureTerminalSnapshot(fakeSource(grid), { serialize, warn })).toBeNull();
        expect(serialize).not.toHaveBeenCalled();
        expect(warn).toHaveBeenCalledWith("Skipped oversized terminal recovery screen:", expect.anything());
    });

    it("skips a screen that does not fit even without scrollback", () => {
        const warn = vi.fn();
        const serialize = vi.fn((_request: SerializeRequest) => "x".repeat(9 * MiB));
        expect(captureTerminalSnapshot(fakeSource({ baseY: 3 }), { serialize, warn })).toBeNull();
        expect(serialize.mock.calls.map(([request]) => request.scrollback)).toEqual([3, 1, 0]);
        expect(warn).toHaveBeenCalledWith("Skipped oversized terminal recovery screen:", expect.anything());
    });
});

describe("restoreChunks", () => {
    it("never splits a surrogate pair at a piece boundary", () => {
        const data = "a".repeat(65535) + "😀" + "b".repeat(10);
        const pieces = restoreChunks(data);
        expect(pieces.map((piece) => piece.length)).toEqual([65535, 12]);
        expect(pieces[1].startsWith("😀")).toBe(true);
        expect(pieces.join("")).toBe(data);
    });

    it("cuts plain text at exactly 64 KiB", () => {
        expect(restoreChunks("c".repeat(65536 * 2 + 1)).map((piece) => piece.length)).toEqual([65536, 65536, 1]);
    });
});

function fakeTarget(): ShellHistoryTarget & { log: string[]; writes: string[] } {
    const target = {
        buffer: { active: { type: "normal" as const } },
        cols: 80,
        rows: 24,
        options: { scrollback: 100 } as { scrollback?: number },
        log: [] as string[],
        writes: [] as string[],
        resize(cols: number, rows: number) {
            target.log.push(`resize ${cols}x${rows} (scrollback ${target.options.scrollback})`);
            target.cols = cols;
            target.rows = rows;
        },
        reset() {
            target.log.push("reset");
        },
        write(data: string, callback?: () => void) {
            target.writes.push(data);
            target.log.push(`write ${data.length}`);
            setTimeout(() => callback?.(), 0);
        },
        scrollToLine(line: number) {
            target.log.push(`scroll ${line}`);
        },
        select(column: number, row: number, length: number) {
            target.log.push(`select ${column},${row},${length}`);
        },
        scrollToBottom() {
            target.log.push("bottom");
        },
    };
    return target;
}

describe("restoring a snapshot", () => {
    it("enlarges the scrollback, takes the grid, resets, writes in pieces, then scrolls and selects", async () => {
        const target = fakeTarget();
        const snapshot = { ...base, cols: 100, rows: 30, scrollback: 2000, viewportY: 7, data: "z".repeat(70_000), selection: { startColumn: 2, startRow: 5, endColumn: 4, endRow: 6 } };
        await restoreTerminalSnapshot(target, snapshot);
        expect(target.log).toEqual(["resize 100x30 (scrollback 2000)", "reset", "write 65536", "write 4464", "scroll 7", "select 2,5,102"]);
    });

    it("stops between pieces when cancelled", async () => {
        const target = fakeTarget();
        const abort = new AbortController();
        const originalWrite = target.write;
        target.write = (data, callback) => {
            originalWrite(data, callback);
            abort.abort();
        };
        await expect(restoreTerminalSnapshot(target, { ...base, data: "q".repeat(200_000) }, abort.signal)).rejects.toThrow("Runner output snapshot restore cancelled");
        expect(target.writes).toHaveLength(1);
    });

    it("refuses a bad snapshot before touching the terminal", async () => {
        const target = fakeTarget();
        await expect(restoreTerminalSnapshot(target, { ...base, rows: 0 })).rejects.toThrow("Invalid runner output snapshot");
        expect(target.log).toEqual([]);
    });

    it("round-trips a real screen with colours and scrollback", async () => {
        const source = new HeadlessTerminal({ cols: 40, rows: 5, scrollback: 1000, allowProposedApi: true });
        const lines = Array.from({ length: 30 }, (_, index) => `\x1b[3${index % 8}mline ${index}\x1b[0m`);
        await new Promise<void>((resolve) => source.write(lines.join("\r\n"), resolve));
        const readable = Object.assign(source, { getSelectionPosition: () => undefined });
        const snapshot = captureTerminalSnapshot(readable as unknown as SnapshotSource);
        expect(snapshot).toMatchObject({ cols: 40, rows: 5, scrollback: 25, viewportY: 25 });

        const target = new HeadlessTerminal({ cols: 80, rows: 10, scrollback: 10, allowProposedApi: true });
        await restoreTerminalSnapshot(Object.assign(target, { select: () => {} }) as unknown as RestoreTarget, snapshot!);
        const text = (term: HeadlessTerminal) =>
            Array.from({ length: term.buffer.active.length }, (_, index) => term.buffer.active.getLine(index)?.translateToString(true) ?? "");
        expect(target.cols).toBe(40);
        expect(text(target)).toEqual(text(source));
        expect(target.buffer.active.getLine(3)?.getCell(0)?.getFgColor()).toBe(source.buffer.active.getLine(3)?.getCell(0)?.getFgColor());
        source.dispose();
        target.dispose();
    });
});

const writeAll = (term: HeadlessTerminal, data: string) => new Promise<void>((resolve) => term.write(data, resolve));
const bufferLines = (term: HeadlessTerminal) =>
    Array.from({ length: term.buffer.active.length }, (_, index) => term.buffer.active.getLine(index)?.translateToString(true).trimEnd() ?? "").filter((line) => line !== "");

/** A screen captured from a real emulator after `output`, as a checkpoint takes it. */
async function savedScreen(output: string): Promise<TerminalScreenSnapshot> {
    const source = new HeadlessTerminal({ cols: 30, rows: 6, scrollback: 100, allowProposedApi: true });
    await writeAll(source, output);
    const snapshot = captureTerminalSnapshot(Object.assign(source, { getSelectionPosition: () => undefined }) as unknown as SnapshotSource);
    source.dispose();
    return snapshot!;
}

describe("shell history", () => {
    const earlier = Array.from({ length: 8 }, (_, index) => `$ echo ${index}\r\n${index}\r\n`).join("");
    it.each([
        {
            name: "a shell prompt on the normal screen, with scrollback",
            output: `${earlier}$ echo first-1\r\nfirst-1\r\n$ `,
            history: ["$ echo first-1", "first-1", "$"],
        },
        {
            name: "a full-screen program on the alternate screen",
            output: "$ echo first-1\r\nfirst-1\r\n$ top\r\n\x1b[?1049h\x1b[2J\x1b[Hfull screen \x1b[1mbold",
            history: ["$ echo first-1", "first-1", "$ top"],
        },
    ])("puts the new shell's output below the saved screen of $name", async ({ output, history }) => {
        const snapshot = await savedScreen(output);
        const term = new HeadlessTerminal({ cols: 30, rows: 6, scrollback: 100, allowProposedApi: true });
        await restoreShellHistory(Object.assign(term, { select: () => {} }) as unknown as ShellHistoryTarget, "/p", "s-1", undefined, {
            read: async () => snapshot,
        });
        await writeAll(term, "new$ ");

        expect(term.buffer.active.type).toBe("normal");
        const lines = bufferLines(term);
        expect(lines.slice(-history.length - 1)).toEqual([...history, "new$"]);
        // Attributes of the saved screen do not carry over into the new shell's output.
        const promptLine = term.buffer.active.getLine(term.buffer.active.baseY + term.buffer.active.cursorY);
        expect(promptLine?.getCell(0)?.isBold()).toBe(0);
        expect(term.buffer.active.viewportY).toBe(term.buffer.active.baseY);
        term.dispose();
    });

    it("leaves the terminal untouched without a saved screen", async () => {
        const target = fakeTarget();
        await restoreShellHistory(target, "/p", "s-1", undefined, { read: async () => null });
        expect(target.log).toEqual([]);
    });

    it("only logs when the saved screen cannot be read", async () => {
        const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
        const target = fakeTarget();
        await expect(restoreShellHistory(target, "/p", "s-1", undefined, { read: async () => Promise.reject("disk gone") })).resolves.toBeUndefined();
        expect(warn).toHaveBeenCalledWith("Could not restore shell history:", "disk gone");
        warn.mockRestore();
    });
});

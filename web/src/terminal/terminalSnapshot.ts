// A terminal's screen as a value: its serialised content (cells with colours and attributes, the
// alternate screen included, terminal modes left out), grid, viewport and selection. Used for the
// recovery checkpoints of session terminals and for the runner's saved output; this module checks
// such values, captures them from an emulator within the recovery size budget, and writes them back
// into an emulator.
import { SerializeAddon } from "@xterm/addon-serialize";
import type { Terminal } from "@xterm/xterm";
import { isRecord } from "../core/values";
import { readTerminalRecovery } from "./commands";

export interface TerminalSnapshotSelection {
    startColumn: number;
    startRow: number;
    endColumn: number;
    endRow: number;
}

export interface TerminalScreenSnapshot {
    version: 1;
    data: string;
    cols: number;
    rows: number;
    viewportY: number;
    scrollback: number;
    selection: TerminalSnapshotSelection | null;
}

export const SNAPSHOT_MAX_COLS = 4096;
export const SNAPSHOT_MAX_ROWS = 4096;
export const SNAPSHOT_MAX_CELLS = 1_048_576;
export const SNAPSHOT_MAX_SCROLLBACK = 50_000;
export const SNAPSHOT_MAX_BYTES = 32 * 1024 * 1024;
/** A recovery checkpoint's JSON must fit this. */
export const RECOVERY_SNAPSHOT_MAX_BYTES = 8 * 1024 * 1024;
export const RECOVERY_SCROLLBACK_MAX = 5_000;
/** Bytes a cell may take in the serialised form, for the first guess at the scrollback kept. */
const BYTES_PER_CELL_ESTIMATE = 32;
/** Pieces in which a restore writes the data, so that a long history never blocks the page. */
export const RESTORE_CHUNK_SIZE = 64 * 1024;

export const SNAPSHOT_TOO_LARGE = "Runner output snapshot exceeds 32 MiB";
export const SNAPSHOT_INVALID = "Invalid runner output snapshot";
export const SNAPSHOT_INVALID_SELECTION = "Invalid runner output snapshot selection";
export const SNAPSHOT_RESTORE_CANCELLED = "Runner output snapshot restore cancelled";

/** UTF-8 length of a text, counted without building the bytes. */
export function utf8Length(text: string): number {
    let bytes = 0;
    for (let index = 0; index < text.length; index++) {
        const code = text.charCodeAt(index);
        if (code < 0x80) bytes += 1;
        else if (code < 0x800) bytes += 2;
        else if (code >= 0xd800 && code <= 0xdbff && index + 1 < text.length) {
            const next = text.charCodeAt(index + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                bytes += 4;
                index++;
            } else bytes += 3;
        } else bytes += 3;
    }
    return bytes;
}

function intIn(value: unknown, min: number, max: number): value is number {
    return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function checkSelection(value: unknown, cols: number, lines: number): TerminalSnapshotSelection | null | undefined {
    if (value === null || value === undefined) return null;
    if (!isRecord(value)) return undefined;
    const { startColumn, startRow, endColumn, endRow } = value;
    if (!intIn(startColumn, 0, cols) || !intIn(endColumn, 0, cols)) return undefined;
    if (!intIn(startRow, 0, lines - 1) || !intIn(endRow, 0, lines - 1)) return undefined;
    const after = endRow > startRow || (endRow === startRow && endColumn > startColumn);
    if (!after) return undefined;
    return { startColumn, startRow, endColumn, endRow };
}

export type SnapshotCheck = { ok: true; snapshot: TerminalScreenSnapshot } | { ok: false; error: string };

/** Checks a value against the snapshot rules; the error is the rule's text. */
export function checkTerminalSnapshot(value: unknown): SnapshotCheck {
    if (!isRecord(value)) return { ok: false, error: SNAPSHOT_INVALID };
    const { version, data, cols, rows, viewportY, scrollback } = value;
    if (typeof data === "string" && utf8Length(data) > SNAPSHOT_MAX_BYTES) return { ok: false, error: SNAPSHOT_TOO_LARGE };
    if (version !== 1 || typeof data !== "string") return { ok: false, error: SNAPSHOT_INVALID };
    if (!intIn(cols, 2, SNAPSHOT_MAX_COLS) || !intIn(rows, 1, SNAPSHOT_MAX_ROWS) || cols * rows > SNAPSHOT_MAX_CELLS) {
        return { ok: false, error: SNAPSHOT_INVALID };
    }
    if (!intIn(scrollback, 0, SNAPSHOT_MAX_SCROLLBACK) || !intIn(viewportY, 0, Number.MAX_SAFE_INTEGER)) {
        return { ok: false, error: SNAPSHOT_INVALID };
    }
    const selection = checkSelection(value.selection, cols, scrollback + rows);
    if (selection === undefined) return { ok: false, error: SNAPSHOT_INVALID_SELECTION };
    const snapshot: TerminalScreenSnapshot = { version: 1, data, cols, rows, viewportY, scrollback, selection };
    if (utf8Length(JSON.stringify(snapshot)) > SNAPSHOT_MAX_BYTES) return { ok: false, error: SNAPSHOT_TOO_LARGE };
    return { ok: true, snapshot };
}

/** The snapshot if the value passes the rules, else null. */
export function validateTerminalSnapshot(value: unknown): TerminalScreenSnapshot | null {
    const checked = checkTerminalSnapshot(value);
    return checked.ok ? checked.snapshot : null;
}

/** What a capture reads from the emulator (xterm's `Terminal` has all of it). */
export interface SnapshotSource {
    readonly cols: number;
    readonly rows: number;
    readonly buffer: {
        readonly active: { readonly type: "normal" | "alternate"; readonly baseY: number; readonly viewportY: number };
        readonly normal: { readonly baseY: number };
    };
    getSelectionPosition(): { start: { x: number; y: number }; end: { x: number; y: number } } | undefined;
}

export interface SerializeRequest {
    scrollback: number;
    excludeModes: true;
    excludeAltBuffer: false;
}

export type ScreenSerializer = (request: SerializeRequest) => string;

const serializers = new WeakMap<Terminal, SerializeAddon>();

/** The serialiser of an xterm emulator, loading the add-on the first time. */
export function xtermSerializer(terminal: Terminal): ScreenSerializer {
    let addon = serializers.get(terminal);
    if (addon === undefined) {
        addon = new SerializeAddon();
        terminal.loadAddon(addon);
        serializers.set(terminal, addon);
    }
    const loaded = addon;
    return (request) => loaded.serialize(request);
}

export interface CaptureOptions {
    /** The serialiser; xterm's add-on by default. */
    serialize?: ScreenSerializer;
    /** The JSON budget; 8 MiB for recovery. */
    maxBytes?: number;
    warn?: (message: string, detail: unknown) => void;
}

const OVERSIZED = "Skipped oversized terminal recovery screen:";

/** The screen as a recovery snapshot, or null when it is skipped: a grid over the limits, or one
 * that does not fit the budget even without scrollback. The scrollback kept starts at the smallest
 * of 5,000 lines, the budget over 32 bytes a cell, and the lines above the screen, and halves
 * until the JSON fits. */
export function captureTerminalSnapshot(terminal: SnapshotSource, options: CaptureOptions = {}): TerminalScreenSnapshot | null {
    const warn = options.warn ?? ((message, detail) => console.warn(message, detail));
    const maxBytes = options.maxBytes ?? RECOVERY_SNAPSHOT_MAX_BYTES;
    const { cols, rows } = terminal;
    if (cols > SNAPSHOT_MAX_COLS || rows > SNAPSHOT_MAX_ROWS || cols * rows > SNAPSHOT_MAX_CELLS || cols < 2 || rows < 1) {
        warn(OVERSIZED, { cols, rows });
        return null;
    }
    const serialize = options.serialize ?? xtermSerializer(terminal as unknown as Terminal);
    const linesAbove = Math.max(0, terminal.buffer.normal.baseY);
    let scrollback = Math.min(RECOVERY_SCROLLBACK_MAX, Math.floor(maxBytes / (cols * BYTES_PER_CELL_ESTIMATE)), linesAbove);
    for (;;) {
        const data = serialize({ scrollback, excludeModes: true, excludeAltBuffer: false });
        const snapshot: TerminalScreenSnapshot = { version: 1, data, cols, rows, ...placement(terminal, scrollback) };
        if (utf8Length(JSON.stringify(snapshot)) <= maxBytes) return snapshot;
        if (scrollback === 0) {
            warn(OVERSIZED, { cols, rows, bytes: utf8Length(data) });
            return null;
        }
        scrollback = Math.floor(scrollback / 2);
    }
}

/** Viewport and selection relative to the kept buffer: the kept scrollback lines, then the screen. */
function placement(terminal: SnapshotSource, scrollback: number): Pick<TerminalScreenSnapshot, "viewportY" | "scrollback" | "selection"> {
    const active = terminal.buffer.active;
    if (active.type === "alternate") return { viewportY: 0, scrollback, selection: null };
    const dropped = Math.max(0, active.baseY - scrollback);
    const viewportY = Math.min(scrollback, Math.max(0, active.viewportY - dropped));
    const position = terminal.getSelectionPosition();
    let selection: TerminalSnapshotSelection | null = null;
    if (position !== undefined) {
        const candidate = {
            startColumn: position.start.x,
            startRow: position.start.y - dropped,
            endColumn: position.end.x,
            endRow: position.end.y - dropped,
        };
        // A selection that reaches into the dropped lines is not kept.
        selection = checkSelection(candidate, terminal.cols, scrollback + terminal.rows) ?? null;
    }
    return { viewportY, scrollback, selection };
}

/** What a restore drives in the emulator (xterm's `Terminal` has all of it). */
export interface RestoreTarget {
    readonly cols: number;
    readonly rows: number;
    options: { scrollback?: number };
    resize(cols: number, rows: number): void;
    reset(): void;
    write(data: string, callback?: () => void): void;
    scrollToLine(line: number): void;
    select(column: number, row: number, length: number): void;
}

/** Splits a text into pieces of at most `size` code units, never between the halves of a
 * surrogate pair. */
export function restoreChunks(data: string, size = RESTORE_CHUNK_SIZE): string[] {
    const pieces: string[] = [];
    let start = 0;
    while (start < data.length) {
        let end = Math.min(start + size, data.length);
        if (end < data.length && end - start > 1) {
            const last = data.charCodeAt(end - 1);
            if (last >= 0xd800 && last <= 0xdbff) end -= 1;
        }
        pieces.push(data.slice(start, end));
        start = end;
    }
    return pieces;
}

function cancelled(): Error {
    return new Error(SNAPSHOT_RESTORE_CANCELLED);
}

/** Writes a snapshot into the emulator: checks it, enlarges the scrollback when it holds more,
 * takes its grid, resets, writes the data in 64 KiB pieces, then scrolls and selects as saved.
 * Rejects with the rule's text for a bad snapshot and with the cancellation text when aborted. */
export async function restoreTerminalSnapshot(terminal: RestoreTarget, value: TerminalScreenSnapshot, signal?: AbortSignal): Promise<void> {
    const checked = checkTerminalSnapshot(value);
    if (!checked.ok) throw new Error(checked.error);
    const snapshot = checked.snapshot;
    if (signal?.aborted) throw cancelled();
    if ((terminal.options.scrollback ?? 0) < snapshot.scrollback) terminal.options.scrollback = snapshot.scrollback;
    if (terminal.cols !== snapshot.cols || terminal.rows !== snapshot.rows) terminal.resize(snapshot.cols, snapshot.rows);
    terminal.reset();
    for (const piece of restoreChunks(snapshot.data)) {
        await new Promise<void>((resolve) => terminal.write(piece, resolve));
        if (signal?.aborted) throw cancelled();
    }
    terminal.scrollToLine(snapshot.viewportY);
    const selection = snapshot.selection;
    if (selection !== null) {
        const length = (selection.endRow - selection.startRow) * snapshot.cols + selection.endColumn - selection.startColumn;
        terminal.select(selection.startColumn, selection.startRow, length);
    }
}

/** Leaves the alternate screen and puts the cursor back where it was when the program entered it. */
export const LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
/** Resets attributes and starts a new line, so that the new shell's output follows the history. */
export const SHELL_HISTORY_NEW_LINE = "\x1b[0m\r\n";

/** What follows a restored shell screen before the new shell's output. Leaving the alternate
 * screen also restores the saved cursor, so it is only written when the saved screen was the
 * alternate one: on the normal screen the cursor saved by the reset is the top left corner, and
 * the new shell would write over its own history. */
export function shellHistoryTail(screen: "normal" | "alternate"): string {
    return screen === "alternate" ? LEAVE_ALTERNATE_SCREEN + SHELL_HISTORY_NEW_LINE : SHELL_HISTORY_NEW_LINE;
}

export interface ShellHistoryTarget extends RestoreTarget {
    readonly buffer: { readonly active: { readonly type: "normal" | "alternate" } };
    scrollToBottom(): void;
}

export interface ShellHistoryOptions {
    read?: (projectPath: string, sessionId: string) => Promise<TerminalScreenSnapshot | null>;
    signal?: AbortSignal;
}

/** Shows a restored plain shell's saved screen before its new output. A failure only logs: the
 * new shell keeps running without its history. */
export async function restoreShellHistory(
    terminal: ShellHistoryTarget,
    projectPath: string,
    sessionId: string,
    signal?: AbortSignal,
    options: ShellHistoryOptions = {},
): Promise<void> {
    const read = options.read ?? readTerminalRecovery;
    try {
        const snapshot = await read(projectPath, sessionId);
        if (snapshot === null || signal?.aborted) return;
        await restoreTerminalSnapshot(terminal, snapshot, signal);
        await new Promise<void>((resolve) => terminal.write(shellHistoryTail(terminal.buffer.active.type), resolve));
        terminal.scrollToBottom();
    } catch (error) {
        if (signal?.aborted) return;
        console.warn("Could not restore shell history:", error);
    }
}

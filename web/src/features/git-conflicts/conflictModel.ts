// The conflict resolver's pure model: conflict blocks in the result text, the marker check that
// keeps "Stage" disabled, replacing one block, the operation's labels and what the banner offers.
//
// Invariants: a block is only a block when it has an opening line, a separator and a closing line
// of one marker length (7 or more); `findConflictBlocks` never returns overlapping blocks, in text
// order; `replaceBlock` changes exactly the block's lines and nothing else, and `blockEdit` is that
// same change as one editor edit (lines and columns from 1), computed on the text as it is now, so
// a block's range is always found afresh after earlier edits.

export interface ConflictBlock {
    /** Line index of the opening "<<<<<<<" line and of the closing ">>>>>>>" line (inclusive). */
    start: number;
    end: number;
    ours: string[];
    theirs: string[];
}

export interface GitConflictDetail {
    revision: string;
    filePath: string;
    hasConflict: boolean;
    oursContent: string | null;
    theirsContent: string | null;
    baseContent: string | null;
    mergedContent: string | null;
}

function runOf(line: string, char: string): number {
    let n = 0;
    while (n < line.length && line[n] === char) n++;
    return n;
}

/** A line made of exactly `length` of `char`, alone or followed by white space (and text). */
function isMarker(line: string, char: string, length: number, exact: boolean): boolean {
    const run = runOf(line, char);
    if (exact ? run !== length : run < length) return false;
    const rest = line.slice(run);
    return rest === "" || /^\s/u.test(rest);
}

export function splitLines(text: string): string[] {
    return text.split("\n");
}

export function findConflictBlocks(text: string): ConflictBlock[] {
    const lines = splitLines(text).map((line) => line.replace(/\r$/, ""));
    const blocks: ConflictBlock[] = [];
    let i = 0;
    while (i < lines.length) {
        const open = lines[i];
        if (!isMarker(open, "<", 7, false)) {
            i++;
            continue;
        }
        const length = runOf(open, "<");
        let base = -1;
        let separator = -1;
        let close = -1;
        let j = i + 1;
        for (; j < lines.length; j++) {
            const line = lines[j];
            if (isMarker(line, "<", 7, false)) break; // a new opening marker ends the search
            if (separator < 0 && base < 0 && isMarker(line, "|", length, true)) base = j;
            else if (separator < 0 && isMarker(line, "=", length, true) && /^=+$/.test(line.trimEnd())) separator = j;
            else if (separator >= 0 && isMarker(line, ">", length, true)) {
                close = j;
                break;
            }
        }
        if (separator >= 0 && close >= 0) {
            blocks.push({ start: i, end: close, ours: lines.slice(i + 1, base >= 0 ? base : separator), theirs: lines.slice(separator + 1, close) });
            i = close + 1;
        } else {
            i = j > i ? j : i + 1;
        }
    }
    return blocks;
}

/** The numbers (from 1) of the lines starting with 7 or more of "<", "=", ">" or "|" followed by
 * white space or the line end. */
export function markerLines(text: string): number[] {
    const found: number[] = [];
    splitLines(text).forEach((raw, index) => {
        const line = raw.replace(/\s+$/u, "");
        const first = line[0];
        if (first !== "<" && first !== "=" && first !== ">" && first !== "|") return;
        const run = runOf(line, first);
        if (run >= 7 && (run === line.length || /^\s/u.test(line.slice(run)))) found.push(index + 1);
    });
    return found;
}

/** Any marker line left: staging stays disabled. */
export function hasConflictMarkers(text: string): boolean {
    return markerLines(text).length > 0;
}

export type BlockChoice = "ours" | "theirs" | "both";

function chosenLines(block: ConflictBlock, choice: BlockChoice): string[] {
    return choice === "ours" ? block.ours : choice === "theirs" ? block.theirs : [...block.ours, ...block.theirs];
}

/** A range of the editor's model: lines and columns count from 1; the end column is after the
 * last character taken, and line breaks sit between a line's last column and the next line. */
export interface TextRange {
    startLineNumber: number;
    startColumn: number;
    endLineNumber: number;
    endColumn: number;
}

export interface TextEdit {
    range: TextRange;
    text: string;
}

/** The text's own line break: CRLF when it has one, else LF. */
export function lineBreakOf(text: string): "\r\n" | "\n" {
    return text.includes("\r\n") ? "\r\n" : "\n";
}

/**
 * Choosing a side for one block as a single edit of `text` (which the block was found in). The
 * range covers the block's lines from the opening marker to the end of the closing one; when the
 * chosen side has no lines, it also takes one line break (the one after the block, or before it
 * when the block ends the text) so that no empty line is left in its place.
 */
export function blockEdit(text: string, block: ConflictBlock, choice: BlockChoice): TextEdit {
    const lengths = splitLines(text).map((line) => line.replace(/\r$/, "").length);
    const chosen = chosenLines(block, choice);
    const first = block.start + 1;
    const last = block.end + 1;
    const endOf = (line: number) => lengths[line - 1] + 1;
    if (chosen.length > 0) {
        return { range: { startLineNumber: first, startColumn: 1, endLineNumber: last, endColumn: endOf(last) }, text: chosen.join(lineBreakOf(text)) };
    }
    if (last < lengths.length) return { range: { startLineNumber: first, startColumn: 1, endLineNumber: last + 1, endColumn: 1 }, text: "" };
    if (first > 1) return { range: { startLineNumber: first - 1, startColumn: endOf(first - 1), endLineNumber: last, endColumn: endOf(last) }, text: "" };
    return { range: { startLineNumber: first, startColumn: 1, endLineNumber: last, endColumn: endOf(last) }, text: "" };
}

/** The text with one edit applied, as the editor's model applies it. */
export function applyTextEdit(text: string, edit: TextEdit): string {
    const starts = [0];
    for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) starts.push(i + 1);
    const offset = (line: number, column: number) => starts[line - 1] + column - 1;
    const { range } = edit;
    return text.slice(0, offset(range.startLineNumber, range.startColumn)) + edit.text + text.slice(offset(range.endLineNumber, range.endColumn));
}

/** The text with the block's lines replaced by our lines, their lines, or ours then theirs. */
export function replaceBlock(text: string, block: ConflictBlock, choice: BlockChoice): string {
    return applyTextEdit(text, blockEdit(text, block, choice));
}

/** The block to show after one was resolved: the one that followed it, else the first left. */
export function blockAfterChoice(resolvedIndex: number, remaining: number): number {
    if (remaining <= 0) return 0;
    return resolvedIndex < remaining ? resolvedIndex : 0;
}

/** The text the result starts from: the work-tree text, else ours, else theirs, else "". */
export function initialResult(detail: GitConflictDetail): string {
    return detail.mergedContent ?? detail.oursContent ?? detail.theirsContent ?? "";
}

export function isRebase(state: string | null | undefined): boolean {
    return state === "rebase" || state === "rebase-interactive" || state === "rebase-merge";
}

export function sideLabelKeys(state: string | null | undefined): { ours: string; theirs: string } {
    return isRebase(state)
        ? { ours: "sidebar.gitResolveOursRebase", theirs: "sidebar.gitResolveTheirsRebase" }
        : { ours: "sidebar.gitResolveOurs", theirs: "sidebar.gitResolveTheirs" };
}

/** Merge, the rebase, cherry-pick and revert forms can be aborted and continued from the panel. */
export function operationFinishableInPanel(state: string | null | undefined): boolean {
    return (
        state === "merge" ||
        isRebase(state) ||
        state === "cherry-pick" ||
        state === "cherry-pick-sequence" ||
        state === "revert" ||
        state === "revert-sequence"
    );
}

export type BannerKind = "conflicts" | "ready" | "terminal";

export function bannerKind(state: string | null | undefined, conflictedCount: number): BannerKind {
    if (!operationFinishableInPanel(state)) return "terminal";
    return conflictedCount > 0 ? "conflicts" : "ready";
}

/** What a resolution failure means for the draft. */
export function resolveFailureKind(error: string): "stale" | "busy" | "other" {
    if (error.includes("git-conflict-stale")) return "stale";
    if (error.includes("git-conflict-busy")) return "busy";
    return "other";
}

/** The prompt asking an agent to resolve the conflicts, with the paths sorted, as JSON. */
export function conflictAgentPromptValues(projectPath: string, paths: string[], operation: string) {
    return { projectPath, files: JSON.stringify([...paths].sort()), operation };
}

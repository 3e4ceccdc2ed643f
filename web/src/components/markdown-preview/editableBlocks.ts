// The editable form's blocks: the whole text cut into blocks with their character ranges, so a
// block's edited source can replace exactly its range in the file.
import { htmlBlockEnd, isTableDelimiter } from "./markdownBlocks";

export type MarkdownBlockKind = "code" | "table" | "html" | "footnotes" | "heading" | "rule" | "list" | "quote" | "paragraph";

export interface MarkdownBlock {
    /** "start:end" character offsets. */
    id: string;
    kind: MarkdownBlockKind;
    start: number;
    end: number;
    source: string;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const FOOTNOTE = /^\[\^[^\]\s]+\]:/;
const HEADING = /^ {0,3}#{1,6}\s/;
const RULE = /^ {0,3}([-*_])( *\1){2,} *$/;
const LIST_ITEM = /^\s*([-*+]|\d+[.)])\s/;
const QUOTE = /^\s*>/;
const EDIT_TABLE_CELL = /^:?-{3,}:?$/;

function startsTable(lines: readonly string[], index: number): boolean {
    return lines[index].includes("|") && isTableDelimiter(lines[index + 1], EDIT_TABLE_CELL);
}

function blockKindAt(lines: readonly string[], index: number): MarkdownBlockKind | null {
    const line = lines[index];
    if (line.trim() === "") return null;
    if (FENCE.test(line)) return "code";
    if (startsTable(lines, index)) return "table";
    if (line.startsWith("<")) return "html";
    if (FOOTNOTE.test(line)) return "footnotes";
    if (HEADING.test(line)) return "heading";
    if (RULE.test(line)) return "rule";
    if (LIST_ITEM.test(line)) return "list";
    if (QUOTE.test(line)) return "quote";
    return "paragraph";
}

/** Splits the whole text into its editable blocks. */
export function splitMarkdownBlocks(content: string): MarkdownBlock[] {
    const lines = content.split("\n").map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line));
    const offsets: number[] = [];
    let offset = 0;
    for (const raw of content.split("\n")) {
        offsets.push(offset);
        offset += raw.length + 1;
    }
    const lineEnd = (index: number) => offsets[index] + lines[index].length;
    const blocks: MarkdownBlock[] = [];
    let index = 0;
    while (index < lines.length) {
        const kind = blockKindAt(lines, index);
        if (kind === null) {
            index += 1;
            continue;
        }
        const first = index;
        let last = index; // inclusive
        if (kind === "code") {
            const fence = FENCE.exec(lines[index])![1];
            const closing = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}\\s*$`);
            last = lines.length - 1;
            for (let next = index + 1; next < lines.length; next += 1) {
                if (closing.test(lines[next])) {
                    last = next;
                    break;
                }
            }
        } else if (kind === "table") {
            while (last + 1 < lines.length && lines[last + 1].trim() !== "" && lines[last + 1].includes("|")) last += 1;
        } else if (kind === "html") {
            last = htmlBlockEnd(lines, index) - 1;
        } else if (kind === "footnotes") {
            while (last + 1 < lines.length) {
                const next = lines[last + 1];
                if (FOOTNOTE.test(next) || /^ {2,}\S/.test(next)) last += 1;
                else if (next.trim() === "" && last + 2 < lines.length && FOOTNOTE.test(lines[last + 2])) last += 2;
                else break;
            }
        } else if (kind === "list" || kind === "quote" || kind === "paragraph") {
            while (last + 1 < lines.length && lines[last + 1].trim() !== "") {
                const nextKind = blockKindAt(lines, last + 1);
                if (kind === "list" && nextKind !== "list" && nextKind !== "paragraph") break;
                if (kind === "quote" && nextKind !== "quote") break;
                if (kind === "paragraph" && nextKind !== "paragraph") break;
                last += 1;
            }
        }
        const start = offsets[first];
        const end = lineEnd(last);
        blocks.push({ id: `${start}:${end}`, kind, start, end, source: content.slice(start, end) });
        index = last + 1;
    }
    return blocks;
}

/** The text with `block`'s range replaced by `source`. */
export function replaceMarkdownBlock(content: string, block: MarkdownBlock, source: string): string {
    return content.slice(0, block.start) + source + content.slice(block.end);
}

/** Footnote numbers over the whole text: references in order of first appearance outside fenced
 * code, ignoring inline code and definition lines. */
export function footnoteNumbers(content: string): Map<string, number> {
    const numbers = new Map<string, number>();
    let fence: string | null = null;
    for (const raw of content.split("\n")) {
        const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
        const fenceMatch = FENCE.exec(line);
        if (fenceMatch !== null) {
            if (fence === null) fence = fenceMatch[1][0];
            else if (fenceMatch[1][0] === fence) fence = null;
            continue;
        }
        if (fence !== null || FOOTNOTE.test(line)) continue;
        const text = line.replace(/`[^`]*`/g, "");
        for (const match of text.matchAll(/\[\^([^\]\s]+)\](?!:)/g)) {
            if (!numbers.has(match[1])) numbers.set(match[1], numbers.size + 1);
        }
    }
    return numbers;
}

// The renderer's grammar: Markdown text into blocks, line by line. This is the whole grammar the
// preview knows (it is not CommonMark): fenced code, tables, HTML blocks, headings, rules, lists,
// task items, quotes, paragraphs, a table of contents and footnote definitions.

export type Alignment = "left" | "center" | "right";

export interface ListItem {
    indent: number;
    ordered: boolean;
    task: boolean;
    checked: boolean;
    text: string;
    children: ListItem[];
}

export interface ListRun {
    ordered: boolean;
    items: ListItem[];
}

export type RenderBlock =
    | { kind: "paragraph"; text: string }
    | { kind: "heading"; level: number; text: string; id: string }
    | { kind: "code"; language: string; code: string; closed: boolean }
    | { kind: "rule" }
    | { kind: "table"; header: string[]; align: Alignment[]; rows: string[][] }
    | { kind: "html"; html: string }
    | { kind: "list"; runs: ListRun[] }
    | { kind: "quote"; text: string }
    | { kind: "toc" };

export interface TocHeading {
    level: number;
    text: string;
    id: string;
}

export interface ParsedMarkdown {
    blocks: RenderBlock[];
    /** Footnote definitions by id, in the order they appear. */
    footnotes: Map<string, string>;
    headings: TocHeading[];
}

const VOID_ELEMENTS = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"]);
const FOOTNOTE_DEFINITION = /^\[\^([^\]\s]+)\]:\s?(.*)$/;
const HEADING_LOOSE = /^(#{1,6})\s+(.+)$/;
const TABLE_DELIMITER_CELL = /^:?-{2,}:?$/;

export function headingId(text: string): string {
    return text
        .toLowerCase()
        .replace(/[^\p{L}\p{N}\s-]/gu, "")
        .replace(/\s+/g, "-")
        .replace(/-+/g, "-")
        .replace(/^-+|-+$/g, "");
}

export function splitTableCells(line: string): string[] {
    let text = line.trim();
    if (text.startsWith("|")) text = text.slice(1);
    if (text.endsWith("|")) text = text.slice(0, -1);
    return text.split("|").map((cell) => cell.trim());
}

export function isTableDelimiter(line: string | undefined, cellPattern = TABLE_DELIMITER_CELL): boolean {
    if (line === undefined || !line.includes("-")) return false;
    const cells = splitTableCells(line);
    return cells.length > 0 && cells.every((cell) => cellPattern.test(cell));
}

function alignmentOf(cell: string): Alignment {
    if (cell.startsWith(":") && cell.endsWith(":")) return "center";
    if (cell.endsWith(":")) return "right";
    return "left";
}

/** The element an HTML line opens, when it opens a non-void element that is not self-closed. */
export function openedElement(line: string): string | null {
    const match = /^\s*<([a-zA-Z][a-zA-Z0-9-]*)\b[^>]*?(\/?)>/.exec(line);
    if (match === null) {
        const partial = /^\s*<([a-zA-Z][a-zA-Z0-9-]*)\b/.exec(line);
        if (partial === null) return null;
        const name = partial[1].toLowerCase();
        return VOID_ELEMENTS.has(name) ? null : name;
    }
    const name = match[1].toLowerCase();
    if (VOID_ELEMENTS.has(name) || match[2] === "/") return null;
    return name;
}

function tagBalance(text: string, name: string): number {
    const opens = text.match(new RegExp(`<${name}(?=[\\s>/])`, "gi"))?.length ?? 0;
    const closes = text.match(new RegExp(`</${name}\\s*>`, "gi"))?.length ?? 0;
    return opens - closes;
}

/** The index after the last line of the HTML block that starts at `start`. */
export function htmlBlockEnd(lines: readonly string[], start: number): number {
    const element = openedElement(lines[start]);
    let end = start + 1;
    if (element !== null) {
        let balance = tagBalance(lines[start], element);
        while (balance > 0 && end < lines.length && lines[end].trim() !== "") {
            balance += tagBalance(lines[end], element);
            end += 1;
        }
        return end;
    }
    while (end < lines.length && lines[end].trim() !== "" && (lines[end].trimStart().startsWith("<") || lines[end].includes("<img"))) end += 1;
    return end;
}

const indentWidth = (prefix: string) => [...prefix].reduce((width, char) => width + (char === "\t" ? 4 : 1), 0);

interface ItemMatch {
    indent: number;
    ordered: boolean;
    task: boolean;
    checked: boolean;
    text: string;
}

export function matchListItem(line: string): ItemMatch | null {
    let match = /^([ \t]*)[-*+]\s+\[([ xX])\]\s+(.*)$/.exec(line);
    if (match !== null) return { indent: indentWidth(match[1]), ordered: false, task: true, checked: match[2] !== " ", text: match[3].trim() };
    match = /^([ \t]*)\d+\.\s+(.*)$/.exec(line);
    if (match !== null) return { indent: indentWidth(match[1]), ordered: true, task: false, checked: false, text: match[2].trim() };
    match = /^([ \t]*)[-*+]\s+(.*)$/.exec(line);
    if (match !== null) return { indent: indentWidth(match[1]), ordered: false, task: false, checked: false, text: match[2].trim() };
    return null;
}

function groupRuns(items: ListItem[]): ListRun[] {
    const runs: ListRun[] = [];
    for (const item of items) {
        const last = runs[runs.length - 1];
        if (last !== undefined && last.ordered === item.ordered) last.items.push(item);
        else runs.push({ ordered: item.ordered, items: [item] });
    }
    return runs;
}

/** Nests flat items under the nearest previous item with a smaller indent. */
export function nestListItems(flat: ItemMatch[]): ListItem[] {
    const roots: ListItem[] = [];
    const stack: ListItem[] = [];
    for (const match of flat) {
        const item: ListItem = { ...match, children: [] };
        while (stack.length > 0 && stack[stack.length - 1].indent >= item.indent) stack.pop();
        if (stack.length === 0) roots.push(item);
        else stack[stack.length - 1].children.push(item);
        stack.push(item);
    }
    return roots;
}

export function listRuns(items: ListItem[]): ListRun[] {
    return groupRuns(items);
}

/** Takes footnote definitions out of the lines. */
export function extractFootnotes(lines: readonly string[]): { lines: string[]; footnotes: Map<string, string> } {
    const kept: string[] = [];
    const footnotes = new Map<string, string>();
    let inFence = false;
    for (let index = 0; index < lines.length; index += 1) {
        const line = lines[index];
        if (line.trimStart().startsWith("```")) inFence = !inFence;
        const match = inFence ? null : FOOTNOTE_DEFINITION.exec(line);
        if (match === null) {
            kept.push(line);
            continue;
        }
        const parts = [match[2].trim()];
        while (index + 1 < lines.length && /^ {2,}\S/.test(lines[index + 1])) {
            index += 1;
            parts.push(lines[index].trim());
        }
        if (!footnotes.has(match[1])) footnotes.set(match[1], parts.filter((part) => part !== "").join(" "));
    }
    return { lines: kept, footnotes };
}

export function parseMarkdown(content: string): ParsedMarkdown {
    const { lines, footnotes } = extractFootnotes(content.replace(/\r\n/g, "\n").split("\n"));
    const blocks: RenderBlock[] = [];
    const headings: TocHeading[] = [];
    let paragraph: string[] = [];
    let listItems: ItemMatch[] = [];
    let quote: string[] = [];
    let code: { language: string; lines: string[] } | null = null;

    const flushParagraph = () => {
        if (paragraph.length > 0) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
        paragraph = [];
    };
    const flushList = () => {
        if (listItems.length > 0) blocks.push({ kind: "list", runs: groupRuns(nestListItems(listItems)) });
        listItems = [];
    };
    const flushQuote = () => {
        if (quote.length > 0) blocks.push({ kind: "quote", text: quote.join(" ") });
        quote = [];
    };
    const flushAll = () => {
        flushParagraph();
        flushList();
        flushQuote();
    };

    let fenceOpen = false;
    for (const line of lines) {
        if (line.trimStart().startsWith("```")) fenceOpen = !fenceOpen;
        else if (!fenceOpen) {
            const heading = HEADING_LOOSE.exec(line);
            if (heading !== null) {
                const text = heading[2].trim();
                headings.push({ level: heading[1].length, text, id: headingId(text) });
            }
        }
    }

    for (let index = 0; index < lines.length; index += 1) {
        const line = lines[index];
        const trimmed = line.trim();
        if (code !== null) {
            if (line.trimStart().startsWith("```")) {
                blocks.push({ kind: "code", language: code.language, code: code.lines.join("\n"), closed: true });
                code = null;
            } else {
                code.lines.push(line);
            }
            continue;
        }
        if (trimmed === "") {
            if (listItems.length > 0 && index + 1 < lines.length && matchListItem(lines[index + 1]) !== null) continue;
            flushAll();
            continue;
        }
        if (trimmed.toLowerCase() === "[toc]") {
            flushAll();
            blocks.push({ kind: "toc" });
            continue;
        }
        if (/^(-{3,}|\*{3,}|_{3,})$/.test(trimmed)) {
            flushAll();
            blocks.push({ kind: "rule" });
            continue;
        }
        if (line.includes("|") && isTableDelimiter(lines[index + 1])) {
            flushAll();
            const header = splitTableCells(line);
            const align = splitTableCells(lines[index + 1]).map(alignmentOf);
            const rows: string[][] = [];
            index += 2;
            while (index < lines.length && lines[index].trim() !== "" && lines[index].includes("|")) {
                rows.push(splitTableCells(lines[index]));
                index += 1;
            }
            index -= 1;
            blocks.push({ kind: "table", header, align, rows });
            continue;
        }
        if (trimmed.startsWith("<")) {
            flushAll();
            const end = htmlBlockEnd(lines, index);
            blocks.push({ kind: "html", html: lines.slice(index, end).join("\n") });
            index = end - 1;
            continue;
        }
        const heading = HEADING_LOOSE.exec(line);
        if (heading !== null) {
            flushAll();
            const text = heading[2].trim();
            blocks.push({ kind: "heading", level: heading[1].length, text, id: headingId(text) });
            continue;
        }
        const fence = /^\s*```(.*)$/.exec(line);
        if (fence !== null) {
            flushAll();
            code = { language: fence[1].trim(), lines: [] };
            continue;
        }
        const item = matchListItem(line);
        if (item !== null) {
            flushParagraph();
            flushQuote();
            listItems.push(item);
            continue;
        }
        const quoteLine = /^\s*> ?(.*)$/.exec(line);
        if (quoteLine !== null) {
            flushParagraph();
            flushList();
            quote.push(quoteLine[1].trim());
            continue;
        }
        flushList();
        flushQuote();
        paragraph.push(trimmed);
    }
    if (code !== null) blocks.push({ kind: "code", language: code.language, code: code.lines.join("\n"), closed: false });
    flushAll();
    return { blocks, footnotes, headings };
}

/** Whether a file name is a README (its article gets an extra style class). */
export function isReadmePath(filePath: string | undefined): boolean {
    if (!filePath) return false;
    const name = filePath.split(/[\\/]/).pop()?.toLowerCase() ?? "";
    return name === "readme.md" || name === "readme.markdown";
}

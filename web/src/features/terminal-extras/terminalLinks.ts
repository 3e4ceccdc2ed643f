// What in a terminal line is a link: web addresses, and texts that look like file paths (with an
// optional line and column). Pure functions over one logical line; the view resolves the file
// candidates with the back end before it underlines them.

export interface TextSpan {
    text: string;
    startIndex: number;
}

export interface DetectedFileReference extends TextSpan {
    filePath: string;
    line?: number;
    column?: number;
}

/** Logical lines longer than this have no file links. */
export const MAX_LINK_LINE_LENGTH = 16_384;

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif"];

// Characters a web address never contains.
const URL_STOP = /[\s"'`<>\\|{}()[\]，。；：！？、]/u;
const URL_TRAILING = /[.,!?:;]+$/;

/** The web addresses of a line: http or https, two slashes, then characters other than the stop
 * set; balanced parenthesised parts and bracketed IPv6 hosts are kept; trailing . , ! ? : ; are not. */
export function detectWebLinks(line: string): TextSpan[] {
    const found: TextSpan[] = [];
    const start = /https?:\/\//gi;
    let match: RegExpExecArray | null;
    while ((match = start.exec(line)) !== null) {
        const from = match.index;
        if (from > 0 && /[A-Za-z0-9]/.test(line[from - 1]!)) continue;
        let end = from + match[0].length;
        // A bracketed IPv6 host right after the slashes.
        if (line[end] === "[") {
            const close = line.indexOf("]", end);
            if (close > end && /^\[[0-9A-Fa-f:.]+\]$/.test(line.slice(end, close + 1))) end = close + 1;
        }
        for (; end < line.length; end++) {
            const c = line[end]!;
            if (c === "(") {
                // Only a balanced parenthesised part belongs to the address.
                const close = line.indexOf(")", end);
                if (close > end && !URL_STOP.test(line.slice(end + 1, close))) {
                    end = close;
                    continue;
                }
                break;
            }
            if (URL_STOP.test(c)) break;
        }
        const text = line.slice(from, end).replace(URL_TRAILING, "");
        if (text.length <= match[0].length) continue;
        found.push({ text, startIndex: from });
        start.lastIndex = from + text.length;
    }
    return found;
}

/** An address whose path (before any query or fragment) ends in an image extension. */
export function isImageAddress(url: string): boolean {
    const path = url.split(/[?#]/, 1)[0]!.toLowerCase();
    return IMAGE_EXTENSIONS.some((ext) => path.endsWith(`.${ext}`));
}

export function hasImageExtension(path: string): boolean {
    return isImageAddress(path);
}

/** A "file:" URI as a local path; null when it names another host, a user, a password, a port, a
 * query or a fragment, or is not a file URI at all. A network host is never turned into a path. */
export function fileUriToPath(uri: string): string | null {
    let url: URL;
    try {
        url = new URL(uri);
    } catch {
        return null;
    }
    if (url.protocol !== "file:") return null;
    if (url.username !== "" || url.password !== "" || url.port !== "" || url.search !== "" || url.hash !== "") return null;
    const host = url.hostname.toLowerCase();
    if (host !== "" && host !== "localhost") return null;
    let path: string;
    try {
        path = decodeURIComponent(url.pathname);
    } catch {
        return null;
    }
    if (/[\u0000-\u001f\u007f]/.test(path)) return null;
    // "/C:/x" loses its leading slash.
    if (/^\/[A-Za-z]:\//.test(path)) path = path.slice(1);
    return path;
}

const BOX_AND_PUNCTUATION = /[\s"'`()[\]{}<>,，。；：！？、│┃┆┇┊┋║╎╏|]/u;
const TRAILING_PUNCTUATION = /[.,!;:]+$/;

/** Whether a candidate text counts as a path (quoted or Markdown candidates accept any separator). */
export function looksLikePath(text: string, quoted = false): boolean {
    if (text.length === 0 || /[\u0000-\u001f\u007f]/.test(text) || text.includes("://")) return false;
    if (text === "." || text === ".." || text === "/" || text === "\\") return false;
    if (/^(?:[A-Za-z]:[\\/]|\\\\|\/\/|~\/|\.\.?\/|\/)/.test(text)) return true;
    if (/\.[A-Za-z0-9]+$/.test(text) && /\p{L}/u.test(text)) return true;
    if (quoted) return /[\\/]/.test(text);
    return /[\\/]/.test(text) && (/[\p{L}\p{N}_]/u.test(text) || /[\\/]$/.test(text));
}

function splitPosition(text: string): { path: string; line?: number; column?: number } {
    const m = /^(.*?):(\d+)(?::(\d+))?$/.exec(text);
    if (m && m[1]!.length > 0) {
        const result: { path: string; line?: number; column?: number } = { path: m[1]!, line: Number(m[2]) };
        if (m[3] !== undefined) result.column = Number(m[3]);
        return result;
    }
    return { path: text };
}

function trimCandidate(text: string): string {
    let out = text.replace(TRAILING_PUNCTUATION, "");
    // Unbalanced closing brackets at the end.
    for (;;) {
        const last = out[out.length - 1];
        const open = last === ")" ? "(" : last === "]" ? "[" : last === "}" ? "{" : null;
        if (open === null) break;
        const opens = out.split(open).length - 1;
        const closes = out.split(last!).length - 1;
        if (closes <= opens) break;
        out = out.slice(0, -1).replace(TRAILING_PUNCTUATION, "");
    }
    return out;
}

/** The file references of one logical line, in text order. Each rule claims its span, so later
 * rules skip it: quoted text, Markdown links, parenthesised paths, URIs, absolute Windows paths and
 * finally path-like tokens with up to two ":number" suffixes. */
export function detectFileReferences(line: string): DetectedFileReference[] {
    if (line.length > MAX_LINK_LINE_LENGTH) return [];
    const claimed: boolean[] = new Array(line.length).fill(false);
    const found: DetectedFileReference[] = [];
    const free = (from: number, to: number) => {
        for (let i = from; i < to; i++) if (claimed[i]) return false;
        return true;
    };
    const claim = (from: number, to: number) => {
        for (let i = from; i < to; i++) claimed[i] = true;
    };
    const add = (text: string, startIndex: number, target: string, quoted: boolean) => {
        const { path, line: row, column } = splitPosition(target);
        if (!looksLikePath(path, quoted)) return false;
        const ref: DetectedFileReference = { text, startIndex, filePath: path };
        if (row !== undefined) ref.line = row;
        if (column !== undefined) ref.column = column;
        found.push(ref);
        return true;
    };

    // Web addresses are links of their own.
    for (const web of detectWebLinks(line)) claim(web.startIndex, web.startIndex + web.text.length);

    // Quoted text.
    for (const m of line.matchAll(/(['"`])([^'"`\r\n]+?)\1/g)) {
        const from = m.index!;
        const to = from + m[0].length;
        if (!free(from, to)) continue;
        const inner = m[2]!.trim();
        if (add(inner, from + 1 + m[2]!.indexOf(inner), inner, true)) claim(from, to);
    }
    // Markdown links: the whole link is the clickable text.
    for (const m of line.matchAll(/\[([^\]\r\n]*)\]\(([^)\r\n]+)\)/g)) {
        const from = m.index!;
        const to = from + m[0].length;
        if (!free(from, to)) continue;
        let target = m[2]!.trim().replace(/\s+(?:"[^"]*"|'[^']*')$/, "").trim();
        if (target.startsWith("<") && target.endsWith(">")) target = target.slice(1, -1);
        if (target.includes("://")) continue;
        if (add(m[0], from, target, true)) claim(from, to);
    }
    // Parenthesised paths not preceded by a letter, digit or path character.
    for (const m of line.matchAll(/\(([^()\s]+)\)/g)) {
        const from = m.index!;
        const to = from + m[0].length;
        if (!free(from, to)) continue;
        if (from > 0 && /[\p{L}\p{N}_./\\-]/u.test(line[from - 1]!)) continue;
        const inner = trimCandidate(m[1]!);
        if (add(inner, from + 1, inner, false)) claim(from, to);
    }
    // URIs with a scheme: only local file URIs become paths.
    for (const m of line.matchAll(/\bfile:\/\/[^\s"'`<>]+/g)) {
        const from = m.index!;
        const text = trimCandidate(m[0]);
        const to = from + text.length;
        if (!free(from, to)) continue;
        claim(from, to);
        const local = fileUriToPath(text);
        if (local !== null && looksLikePath(local, true)) found.push({ text, startIndex: from, filePath: local });
    }
    // Path-like tokens.
    let i = 0;
    while (i < line.length) {
        if (claimed[i] || BOX_AND_PUNCTUATION.test(line[i]!)) {
            i++;
            continue;
        }
        let end = i;
        while (end < line.length && !claimed[end] && !BOX_AND_PUNCTUATION.test(line[end]!)) end++;
        const raw = line.slice(i, end);
        const text = trimCandidate(raw);
        if (text.length > 0) add(text, i, text, false);
        i = end;
    }
    found.sort((a, b) => a.startIndex - b.startIndex);
    return found;
}

/** Results of the link lookups, kept 5 s per (project, working directory, path), at most 256, the
 * oldest dropped first. Failed lookups are not kept. */
export class LinkResolutionCache<T> {
    private readonly entries = new Map<string, { at: number; value: T }>();

    constructor(
        private readonly now: () => number = () => Date.now(),
        private readonly ttlMs = 5_000,
        private readonly limit = 256,
    ) {}

    private static key(project: string, workingDirectory: string, path: string): string {
        return JSON.stringify([project, workingDirectory, path]);
    }

    get(project: string, workingDirectory: string, path: string): T | undefined {
        const key = LinkResolutionCache.key(project, workingDirectory, path);
        const entry = this.entries.get(key);
        if (entry === undefined) return undefined;
        if (this.now() - entry.at >= this.ttlMs) {
            this.entries.delete(key);
            return undefined;
        }
        return entry.value;
    }

    set(project: string, workingDirectory: string, path: string, value: T): void {
        const key = LinkResolutionCache.key(project, workingDirectory, path);
        this.entries.delete(key);
        this.entries.set(key, { at: this.now(), value });
        while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value!);
    }

    get size(): number {
        return this.entries.size;
    }
}

// Turning a prompt or a generated answer into a session title: a short line of letters, digits and
// a few signs, without the request phrasing ("请帮我…", "Title:"), without code, escapes,
// addresses and option tokens, at most 24 characters. `cleanTitle` gives null for text that makes
// no title.

/** What the text is: a prompt the user typed, or a title the generator answered. */
export type TitleTextKind = "prompt" | "generated";

export const TITLE_MAX_CHARS = 24;
/** A title that is cut is cut at the last separator among these characters (1-based)… */
const CUT_FROM = 13;

/** A prompt's first sentence ends at one of these or at a line break. */
const SENTENCE_END = /[。！？!?；;\n\r\u2028\u2029]/u;
const LINE_END = /[\n\r\u2028\u2029]/u;

// Terminal escapes: CSI (with the 8-bit introducer too), OSC and DCS-style strings up to BEL or
// ST, and the two-character escapes. Whatever control character is left becomes a space.
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x9b[0-?]*[ -/]*[@-~]|\x1b[\]PX^_][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[ -/]*[0-~]?/gu;
const CONTROLS = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;

/** Fenced code: from a ``` or ~~~ fence to the same fence, or to the end when it is not closed. */
const FENCED_CODE = /(```|~~~)[\s\S]*?(?:\1|$)/gu;

// Addresses and paths, in ASCII only: Han text around them stays outside the match.
const QUOTE = `["'\`“”‘’「」『』]`;
const URL_BODY = String.raw`(?:[a-zA-Z][a-zA-Z0-9+.-]*:\/\/|www\.)[!#-&(-;=?-~]+|git@[\w.-]+:[\w./~-]+`;
// A path: absolute, from the home folder, relative to "." or "..", a drive path, or a relative
// path whose last segment has an extension or that ends with "/".
const SEGMENT = String.raw`[\w.@+~-]+`;
const PATH_BODY = [
    String.raw`(?:[a-zA-Z]:|~|\.{1,2})?(?:[\\/]${SEGMENT})+[\\/]?`,
    String.raw`${SEGMENT}(?:[\\/]${SEGMENT})*[\\/][\w@+~-]*\.[a-zA-Z0-9]{1,10}`,
    String.raw`${SEGMENT}(?:[\\/]${SEGMENT})+[\\/]`,
].join("|");
const LOCATION = new RegExp(String.raw`(${QUOTE}?)(?<![\w/\\.~-])(${URL_BODY}|${PATH_BODY})(?![\w/\\])\1`, "gu");

/** Option tokens such as "--name", "-v" or "--model=opus". */
const OPTION_TOKEN = /(?<!\S)--?[a-zA-Z][\w-]*(?:=\S*)?(?!\S)/gu;

/** Everything but letters (with their marks), digits, spaces and - _ / & + . # : % */
const NOT_ALLOWED = /[^\p{L}\p{M}\p{N} \-_/&+.#:%]/gu;
const EDGE_SIGNS = /^[\s\-_/&+.#:%]+|[\s\-_/&+.#:%]+$/gu;

/** Request phrasing a title may start with; longer phrases first, so that "请帮我" wins over "请". */
const FILLERS = [
    "标题生成请求", "会话标题", "请帮我", "我想要", "麻烦你", "看一下", "为什么",
    "帮我", "我想", "请问", "麻烦", "如何", "怎么", "帮忙", "看下", "标题", "请",
    "session title", "title",
];
const META_PHRASES = ["会话标题", "标题生成", "生成请求", "session title", "title generation", "generation request", "根据你的输入", "根据您的输入", "建议标题", "标题建议"];
const CUT_SEPARATORS = new Set([" ", ",", "，", "、", ";", "；", ":", "：", "!", "！", "?", "？"]);

const HAN = /\p{Script=Han}/u;
const LATIN_WORD_CHAR = /[a-zA-Z0-9]/;

function collapse(text: string): string {
    return text.replace(/\s+/gu, " ").trim();
}

function firstNonEmpty(text: string, end: RegExp): string {
    for (const piece of text.split(new RegExp(end.source, "gu"))) if (piece.trim() !== "") return piece;
    return "";
}

/** The last meaningful segment of an address or path: a repository without ".git", a bare host
 * without its "www." prefix, a file or folder name. */
export function lastMeaningfulSegment(location: string): string {
    let rest = location;
    let host = "";
    const scheme = /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//.exec(rest);
    if (scheme !== null || /^www\./i.test(rest)) {
        rest = rest.slice(scheme?.[0].length ?? 0).replace(/[?#].*$/u, "");
        const slash = rest.indexOf("/");
        host = (slash < 0 ? rest : rest.slice(0, slash)).replace(/^[^@]*@/u, "").replace(/:\d+$/u, "");
        rest = slash < 0 ? "" : rest.slice(slash);
    } else if (/^git@/.test(rest)) {
        const colon = rest.indexOf(":");
        host = rest.slice(4, colon);
        rest = rest.slice(colon + 1);
    }
    const segments = rest.split(/[\\/]/u).filter((segment) => segment !== "" && segment !== "." && segment !== ".." && segment !== "~" && !/^[a-zA-Z]:$/.test(segment));
    const last = segments[segments.length - 1];
    if (last !== undefined) return last.replace(/\.git$/iu, "");
    return host.replace(/^www\./iu, "");
}

function startsWithFiller(text: string): string | null {
    const lower = text.toLowerCase();
    for (const phrase of FILLERS) {
        if (!lower.startsWith(phrase)) continue;
        const after = text.slice(phrase.length);
        // A Latin phrase must end a word ("Titles" keeps its "Title").
        if (LATIN_WORD_CHAR.test(phrase) && after !== "" && !/^[\s:]/u.test(after)) continue;
        return after.replace(/^\s*:?\s*/u, "");
    }
    return null;
}

function stripFillers(text: string): string {
    let current = text;
    for (;;) {
        const next = startsWithFiller(current);
        if (next === null || next === current) return current;
        current = next;
    }
}

function looksLikeNoise(title: string): boolean {
    const lower = title.toLowerCase();
    if (META_PHRASES.some((phrase) => lower.includes(phrase))) return true;
    const words = title.split(" ").filter((word) => word !== "");
    const single = words.filter((word) => Array.from(word).length === 1).length;
    if (words.length >= 4 && single / words.length >= 0.6) return true;
    if (words.length >= 5 && new Set(words.map((word) => word.toLowerCase())).size <= 2) return true;
    if (!HAN.test(title) && words.length >= 4 && single >= 3) return true;
    return false;
}

/** At most 24 characters: a longer title ends before the last separator among characters 13 to
 * 24, else after the 24th character. */
export function limitTitle(title: string): string {
    const chars = Array.from(title);
    if (chars.length <= TITLE_MAX_CHARS) return title;
    for (let index = TITLE_MAX_CHARS - 1; index >= CUT_FROM - 1; index--) {
        if (CUT_SEPARATORS.has(chars[index]!)) return chars.slice(0, index).join("");
    }
    return chars.slice(0, TITLE_MAX_CHARS).join("");
}

function trimSigns(text: string): string {
    return text.replace(EDGE_SIGNS, "");
}

/** A title from a prompt or a generated answer, or null when the text makes none. */
export function cleanTitle(text: string | null | undefined, kind: TitleTextKind): string | null {
    if (typeof text !== "string") return null;
    // Code says nothing of what the session is about; a fence on the first line would otherwise
    // become the title.
    // Escapes go first: their parameters hold ";", which would end the sentence.
    const withoutCode = text.replace(ESCAPES, " ").replace(FENCED_CODE, " ");
    const first = firstNonEmpty(withoutCode, kind === "generated" ? LINE_END : SENTENCE_END);
    let title = collapse(first.normalize("NFKC").replace(ESCAPES, " ").replace(CONTROLS, " "));
    // Nothing but addresses and paths: no title.
    if (title === "" || !/[\p{L}\p{N}]/u.test(title.replace(LOCATION, " "))) return null;
    title = title.replace(LOCATION, (_match, _quote: string, location: string) => ` ${lastMeaningfulSegment(location)} `);
    title = title.replace(OPTION_TOKEN, " ");
    // What is not kept becomes a space, so that "修复，然后" keeps its two clauses apart.
    title = collapse(title.replace(NOT_ALLOWED, " "));
    title = trimSigns(stripFillers(title));
    if (title === "" || looksLikeNoise(title)) return null;
    title = trimSigns(limitTitle(title));
    return title === "" ? null : title;
}

/** Control characters and escapes out, spaces collapsed: a title from outside (the agent's own
 * conversation name) as it can be shown. Null when nothing is left. */
export function tidyOutsideTitle(text: unknown): string | null {
    if (typeof text !== "string") return null;
    const tidy = collapse(text.replace(ESCAPES, " ").replace(CONTROLS, " "));
    return tidy === "" ? null : tidy;
}

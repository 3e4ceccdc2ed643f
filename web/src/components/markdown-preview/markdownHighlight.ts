// Lazy code highlighting for the preview's code blocks: the grammar library and each language's
// TextMate grammar load only when a block asks for them. Each line is tokenised on its own (at most
// 100 ms per line) and each token carries the kind of its innermost known scope.

export const HIGHLIGHT_MAX_CHARACTERS = 30_000;
export const HIGHLIGHT_MAX_LINES = 5_000;
import { loadGrammar } from "../grammars/grammarLoaders";

const LINE_TIME_LIMIT_MS = 100;
// The first line of a block also pays for compiling the grammar's patterns it reaches.
const FIRST_LINE_TIME_LIMIT_MS = 1_000;

export interface CodeToken {
    text: string;
    /** "comment", "string", "keyword", … or "inserted", "deleted", "changed" for diff markup; null for plain. */
    kind: string | null;
}

/** The grammar name for a code block's info text, or null when none is given. */
export function highlightLanguage(info: string): string | null {
    const word = info.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
    if (word === "") return null;
    if (word === "shell" || word === "sh") return "shellscript";
    if (word === "patch") return "diff";
    return word;
}

/** Whether a block of this size is highlighted at all. */
export function isHighlightable(code: string): boolean {
    if (code.length > HIGHLIGHT_MAX_CHARACTERS) return false;
    let lines = 1;
    for (let index = code.indexOf("\n"); index >= 0; index = code.indexOf("\n", index + 1)) {
        lines += 1;
        if (lines > HIGHLIGHT_MAX_LINES) return false;
    }
    return true;
}

const SCOPE_KINDS: ReadonlyArray<[RegExp, string]> = [
    [/^markup\.inserted/, "inserted"],
    [/^markup\.deleted/, "deleted"],
    [/^markup\.changed/, "changed"],
    [/^comment/, "comment"],
    [/^string/, "string"],
    [/^constant\.numeric/, "number"],
    [/^constant/, "constant"],
    [/^(keyword|storage)/, "keyword"],
    [/^(entity\.name\.function|support\.function|meta\.function-call)/, "function"],
    [/^(entity\.name\.(type|class)|support\.(type|class))/, "type"],
    [/^entity\.name\.tag/, "tag"],
    [/^entity\.other\.attribute-name/, "attribute"],
    [/^variable/, "variable"],
    [/^punctuation/, "punctuation"],
    [/^markup\.heading/, "heading"],
];

/** The kind of a token from its scopes, innermost first. */
export function scopeKind(scopes: readonly string[]): string | null {
    for (let index = scopes.length - 1; index >= 0; index -= 1) {
        for (const [pattern, kind] of SCOPE_KINDS) if (pattern.test(scopes[index])) return kind;
    }
    return null;
}

interface LineGrammar {
    tokenizeLine(line: string, state: unknown, timeLimit?: number): { tokens: Array<{ startIndex: number; endIndex: number; scopes: string[] }>; ruleStack: unknown; stoppedEarly: boolean };
}

/** Tokenises `code` in `language`; null when the language is unknown, the code too large or the
 * grammar failed (the block then stays plain). */
export async function highlightCode(code: string, info: string, limits: { lineMs?: number; firstLineMs?: number } = {}): Promise<CodeToken[][] | null> {
    const language = highlightLanguage(info);
    if (language === null || !isHighlightable(code)) return null;
    try {
        const grammar = (await loadGrammar(language)) as LineGrammar | null;
        if (grammar === null) return null;
        let state: unknown = null;
        return code.split("\n").map((line, index) => {
            const result = grammar.tokenizeLine(line, state, index === 0 ? (limits.firstLineMs ?? FIRST_LINE_TIME_LIMIT_MS) : (limits.lineMs ?? LINE_TIME_LIMIT_MS));
            const tokens = result.tokens
                .map((token) => ({ text: line.slice(token.startIndex, token.endIndex), kind: scopeKind(token.scopes) }))
                .filter((token) => token.text !== "");
            // A line that ran out of time keeps its rest plain, and the next line starts afresh.
            const covered = result.tokens.length === 0 ? 0 : result.tokens[result.tokens.length - 1].endIndex;
            if (result.stoppedEarly || covered < line.length) {
                if (covered < line.length) tokens.push({ text: line.slice(covered), kind: null });
                state = null;
            } else {
                state = result.ruleStack;
            }
            return tokens;
        });
    } catch (error) {
        console.warn("code highlighting failed", error);
        return null;
    }
}

// The context of a side question (selected terminal output or editor text) as an agent receives
// it: terminal escapes and control characters other than tab and line breaks removed, line breaks
// as "\n", at most 24,000 characters (then cut, with "…" on a line of its own), its line count,
// and whether it may hold a secret (which the composer warns about).

export const SIDE_QUESTION_CONTEXT_LIMIT = 24_000;

export interface SideQuestionContext {
    text: string;
    truncated: boolean;
    lineCount: number;
    potentialSecret: boolean;
}

// OSC up to BEL or ESC \; DCS, SOS, PM and APC strings up to their terminator; CSI with its
// parameters; ESC with intermediate bytes and a final one (character set choices such as ESC ( B);
// and any other ESC-introduced pair.
const ESCAPES = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[PX^_][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[ -/]+[0-~]|\x1b[@-Z\\-_]|\x9b[0-?]*[ -/]*[@-~]/g;
// eslint-disable-next-line no-control-regex
const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

const SECRET_PATTERNS = [
    // An assignment of a key, token, secret or password with at least 8 value characters.
    /\b[\w.-]*(?:api[_-]?key|access[_-]?token|auth[_-]?token|secret|passw(?:or)?d)[\w.-]*["']?\s*[:=]\s*["']?[^\s"',;]{8,}/i,
    // Vendor tokens: "sk-…" API keys and GitHub tokens.
    /\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{20,}/,
    /\bgh[pousr]_[A-Za-z0-9]{30,}/,
    /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/,
];

export function mayHoldSecret(text: string): boolean {
    return SECRET_PATTERNS.some((pattern) => pattern.test(text));
}

export function sideQuestionContext(raw: string): SideQuestionContext {
    let text = raw.replace(ESCAPES, "").replace(/\r\n?/g, "\n").replace(CONTROLS, "");
    let truncated = false;
    if (text.length > SIDE_QUESTION_CONTEXT_LIMIT) {
        let cut = SIDE_QUESTION_CONTEXT_LIMIT;
        // Never split a surrogate pair.
        if (/[\uD800-\uDBFF]/.test(text[cut - 1]!)) cut -= 1;
        text = `${text.slice(0, cut)}\n…`;
        truncated = true;
    }
    return { text, truncated, lineCount: text === "" ? 0 : text.split("\n").length, potentialSecret: mayHoldSecret(text) };
}

/** A side task's name: the question with its white space collapsed, cut to 42 characters plus "…". */
export function questionTaskTitle(question: string): string {
    const collapsed = question.replace(/\s+/g, " ").trim();
    const characters = Array.from(collapsed);
    return characters.length > 42 ? `${characters.slice(0, 42).join("")}…` : collapsed;
}

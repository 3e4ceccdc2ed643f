// Colours plain log lines of runner terminals by their level, exceptions, SQL log prefixes and
// database-mapper housekeeping. A line is coloured only when it is plain: no escape sequence in it,
// no graphic attribute left on by earlier output, not on the alternate screen, no control
// character but tab, line feed and carriage return, and no carriage return without a line feed
// after it. Everything else passes through unchanged, byte for byte.

// The rules are read by hand rather than by regular expressions: a runner may print hundreds of
// megabytes of log lines, and most lines fail a rule at its first character.

const RED = 31;
const YELLOW = 33;
const BLUE = 34;
const CYAN = 36;
const GREEN = 32;
const GREY = 90;

/** How far into a line the rules look. */
const HEAD = 512;

// JavaScript's white space: what `\s` matches.
function isSpace(c: number): boolean {
    if (c <= 32) return c === 32 || (c >= 9 && c <= 13);
    return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}
const isDigit = (c: number) => c >= 48 && c <= 57;
const isLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isWord = (c: number) => isLetter(c) || isDigit(c) || c === 95 || c === 36;

function skipSpaces(text: string, at: number, end: number): number {
    while (at < end && isSpace(text.charCodeAt(at))) at++;
    return at;
}

function digits(text: string, at: number, end: number, min: number, max: number): number {
    let n = 0;
    while (n < max && at + n < end && isDigit(text.charCodeAt(at + n))) n++;
    return n >= min ? at + n : -1;
}

// A date (year-month-day, day-month name-year or day/month/year) and the "T" or spaces after it.
function afterDate(text: string, at: number, end: number): number {
    let p = digits(text, at, end, 4, 4);
    if (p >= 0 && text.charCodeAt(p) === 45) {
        p = digits(text, p + 1, end, 2, 2);
        if (p >= 0 && text.charCodeAt(p) === 45) p = digits(text, p + 1, end, 2, 2);
        else p = -1;
    } else {
        p = digits(text, at, end, 1, 2);
        if (p < 0) return -1;
        const sep = text.charCodeAt(p);
        if (sep === 45 && p + 4 < end && isLetter(text.charCodeAt(p + 1)) && isLetter(text.charCodeAt(p + 2)) && isLetter(text.charCodeAt(p + 3)) && text.charCodeAt(p + 4) === 45) {
            p = digits(text, p + 5, end, 4, 4);
        } else if (sep === 47) {
            p = digits(text, p + 1, end, 1, 2);
            if (p >= 0 && text.charCodeAt(p) === 47) p = digits(text, p + 1, end, 4, 4);
            else p = -1;
        } else p = -1;
    }
    if (p < 0 || p >= end) return -1;
    if (text.charCodeAt(p) === 84) return p + 1;
    const spaced = skipSpaces(text, p, end);
    return spaced > p ? spaced : -1;
}

// A time (hours:minutes:seconds, a fraction and a zone optional) and the spaces after it.
function afterTime(text: string, at: number, end: number): number {
    let p = digits(text, at, end, 1, 2);
    if (p < 0 || text.charCodeAt(p) !== 58) return -1;
    p = digits(text, p + 1, end, 2, 2);
    if (p < 0 || text.charCodeAt(p) !== 58) return -1;
    p = digits(text, p + 1, end, 2, 2);
    if (p < 0) return -1;
    const dot = text.charCodeAt(p);
    if (dot === 46 || dot === 44) {
        const fraction = digits(text, p + 1, end, 1, Number.MAX_SAFE_INTEGER);
        if (fraction >= 0) p = fraction;
    }
    const zone = text.charCodeAt(p);
    if (zone === 90) p += 1;
    else if (zone === 43 || zone === 45) {
        let q = digits(text, p + 1, end, 2, 2);
        if (q >= 0) {
            if (text.charCodeAt(q) === 58) q += 1;
            const minutes = digits(text, q, end, 2, 2);
            if (minutes >= 0) p = minutes;
        }
    }
    return skipSpaces(text, p, end);
}

// After a bracketed group of at most 80 characters (and the spaces after it), or -1.
function afterGroup(text: string, at: number, end: number): number {
    if (at >= end || text.charCodeAt(at) !== 91) return -1;
    const limit = Math.min(end, at + 82);
    for (let p = at + 1; p < limit; p++) {
        const c = text.charCodeAt(p);
        if (c === 93) return skipSpaces(text, p + 1, end);
        if (c === 10) return -1;
    }
    return -1;
}

const LEVEL_WORDS: ReadonlyArray<readonly [string, number]> = [
    ["ERROR", RED],
    ["FATAL", RED],
    ["SEVERE", RED],
    ["严重", RED],
    ["错误", RED],
    ["WARNING", YELLOW],
    ["WARN", YELLOW],
    ["警告", YELLOW],
    ["INFO", BLUE],
    ["信息", BLUE],
    ["TRACE", CYAN],
    ["DEBUG", CYAN],
];

function matchesFolded(text: string, at: number, word: string): boolean {
    if (at + word.length > text.length) return false;
    for (let i = 0; i < word.length; i++) {
        let c = text.charCodeAt(at + i);
        if (c >= 97 && c <= 122) c -= 32;
        if (c !== word.charCodeAt(i)) return false;
    }
    return true;
}

// The level's colour when a level word (in optional brackets) stands at `at`, followed by the end,
// white space or ":".
function levelAt(text: string, at: number, end: number): number {
    let p = at;
    if (p < end && text.charCodeAt(p) === 91) p++;
    if (p >= end || !mayStartLevel(text.charCodeAt(p))) return 0;
    for (const [word, colour] of LEVEL_WORDS) {
        if (!matchesFolded(text, p, word)) continue;
        let q = p + word.length;
        if (q > end) continue;
        if (q < end && text.charCodeAt(q) === 93) q++;
        if (q === end || isSpace(text.charCodeAt(q)) || text.charCodeAt(q) === 58) return colour;
    }
    return 0;
}

// Whether a level word can begin with this character (folded to upper case for letters).
function mayStartLevel(c: number): boolean {
    if (c >= 97 && c <= 122) c -= 32;
    return c === 69 || c === 70 || c === 83 || c === 87 || c === 73 || c === 84 || c === 68 || c === 0x4e25 || c === 0x9519 || c === 0x8b66 || c === 0x4fe1;
}

function levelColour(text: string, start: number, end: number): number {
    let p = skipSpaces(text, start, end);
    if (p >= end) return 0;
    const first = text.charCodeAt(p);
    // Most lines end here: a level line begins with a date, a time, a bracket or the level.
    if (!isDigit(first) && first !== 91 && !mayStartLevel(first)) return 0;
    if (isDigit(first)) {
        const date = afterDate(text, p, end);
        if (date >= 0) p = date;
        const time = afterTime(text, p, end);
        if (time >= 0) p = time;
    }
    // Up to three bracketed groups before the level; the most that still leave a level count.
    const g0 = p;
    const g1 = afterGroup(text, g0, end);
    const g2 = g1 < 0 ? -1 : afterGroup(text, g1, end);
    const g3 = g2 < 0 ? -1 : afterGroup(text, g2, end);
    for (const at of [g3, g2, g1, g0]) {
        if (at < 0) continue;
        const colour = levelAt(text, at, end);
        if (colour !== 0) return colour;
    }
    return 0;
}

function startsWithAt(text: string, at: number, end: number, word: string): boolean {
    return at + word.length <= end && text.startsWith(word, at);
}

function isExceptionLine(text: string, start: number, end: number): boolean {
    const p = skipSpaces(text, start, end);
    if (startsWithAt(text, p, end, "Caused by:") || startsWithAt(text, p, end, "Suppressed:") || startsWithAt(text, p, end, "Exception in thread")) return true;
    // A dotted name ending in "Exception" or "Error", then ":" or the end.
    let q = p;
    let segment = 0;
    for (; q < end; q++) {
        const c = text.charCodeAt(q);
        if (isWord(c)) segment++;
        else if (c === 46) {
            if (segment === 0) return false;
            segment = 0;
        } else break;
    }
    if (q < end && text.charCodeAt(q) !== 58) return false;
    return q > p && (text.endsWith("Exception", q) || text.endsWith("Error", q));
}

const SQL_WORDS: ReadonlyArray<readonly [string, number]> = [
    ["Preparing", BLUE],
    ["Parameters", CYAN],
    ["Columns", CYAN],
    ["Row", GREEN],
    ["Total", GREEN],
    ["Updates", GREEN],
];

/** Where a SQL log prefix ends (after its ":"), with its colour in `sqlColour`; -1 without one. */
let sqlColour = 0;
function sqlPrefixEnd(text: string, start: number, end: number): number {
    let p = skipSpaces(text, start, end);
    if (!startsWithAt(text, p, end, "==>") && !startsWithAt(text, p, end, "<==")) return -1;
    p = skipSpaces(text, p + 3, end);
    for (const [word, colour] of SQL_WORDS) {
        if (startsWithAt(text, p, end, word) && text.charCodeAt(p + word.length) === 58 && p + word.length < end) {
            sqlColour = colour;
            return p + word.length + 1;
        }
    }
    return -1;
}

const HOUSEKEEPING_STARTS = [
    "Creating a new SqlSession",
    "Registering transaction synchronization for SqlSession",
    "Closing non transactional SqlSession",
    "Closing transactional SqlSession",
    "Releasing transactional SqlSession",
    "Transaction synchronization closing SqlSession",
    "Transaction synchronization committing SqlSession",
    "Transaction synchronization deregistering SqlSession",
    "Fetched SqlSession [",
    "SqlSession [",
    "JDBC Connection [",
];

function isHousekeeping(text: string, start: number, end: number): boolean {
    const c = text.charCodeAt(start);
    // Every start begins with one of these letters.
    if (c !== 67 && c !== 82 && c !== 84 && c !== 70 && c !== 83 && c !== 74) return false;
    for (const word of HOUSEKEEPING_STARTS) if (startsWithAt(text, start, end, word)) return true;
    return false;
}

/** The line text[start, end) (without its ending) coloured, or null when no rule applies. */
function colouredLine(text: string, start: number, end: number): string | null {
    const head = Math.min(end, start + HEAD);
    const level = levelColour(text, start, head);
    if (level !== 0) return wrap(level, text.slice(start, end));
    if (isExceptionLine(text, start, head)) return wrap(RED, text.slice(start, end));
    const prefix = sqlPrefixEnd(text, start, head);
    if (prefix >= 0) return wrap(sqlColour, text.slice(start, prefix)) + text.slice(prefix, end);
    if (isHousekeeping(text, start, head)) return wrap(GREY, text.slice(start, end));
    return null;
}

const wrap = (code: number, text: string) => `\u001b[${code}m${text}\u001b[39m`;

/** A plain line (without its ending) coloured, or unchanged when nothing applies. */
export function colorizeLogLine(line: string): string {
    return colouredLine(line, 0, line.length) ?? line;
}

// eslint-disable-next-line no-control-regex
const OTHER_CONTROLS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
/** What makes a line not plain by itself: an escape or another control character, or a carriage
 * return that no line feed follows. */
// eslint-disable-next-line no-control-regex
const SPECIAL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]|\r(?!\n)/g;

/** The plain whole lines text[start, end), coloured, added to `parts`; unchanged text is copied in
 * runs. */
function plainLines(text: string, start: number, end: number, parts: string[]): void {
    let copied = start;
    for (let at = start; at < end; ) {
        const newline = text.indexOf("\n", at);
        const bodyEnd = newline > at && text.charCodeAt(newline - 1) === 13 ? newline - 1 : newline;
        const coloured = colouredLine(text, at, bodyEnd);
        if (coloured !== null) {
            if (at > copied) parts.push(text.slice(copied, at));
            parts.push(coloured);
            copied = bodyEnd;
        }
        at = newline + 1;
    }
    if (end > copied) parts.push(copied === 0 && end === text.length ? text : text.slice(copied, end));
}

export const FLUSH_QUIET_MS = 32;
export const FLUSH_LENGTH = 16 * 1024;

export interface ColorizerTimers {
    set(callback: () => void, ms: number): unknown;
    clear(handle: unknown): void;
}

// Where the escape-sequence reader stands between two pieces of output.
const enum Escape {
    Ground,
    Esc,
    EscIntermediate,
    Csi,
    /** OSC: ends with BEL or ST. */
    Osc,
    /** DCS, SOS, PM and APC: end with ST. */
    Str,
    /** ESC seen inside a string: "\\" ends it. */
    StrEsc,
}

// Graphic attributes by the SGR codes that set and clear them.
const BOLD = 1,
    ITALIC = 2,
    UNDERLINE = 4,
    BLINK = 8,
    INVERSE = 16,
    HIDDEN = 32,
    STRIKE = 64,
    FOREGROUND = 128,
    BACKGROUND = 256,
    OVERLINE = 512,
    UNDERLINE_COLOUR = 1024;

// One SGR code's effect on the attributes (38, 48 and 58 only mark their colour as set).
function applyCode(attributes: number, code: number, sub: string | undefined): number {
    if (code === 0) return 0;
    if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97) || code === 38) return attributes | FOREGROUND;
    if (code === 39) return attributes & ~FOREGROUND;
    if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107) || code === 48) return attributes | BACKGROUND;
    if (code === 49) return attributes & ~BACKGROUND;
    switch (code) {
        case 1:
        case 2:
            return attributes | BOLD;
        case 22:
            return attributes & ~BOLD;
        case 3:
            return attributes | ITALIC;
        case 23:
            return attributes & ~ITALIC;
        case 4:
            return sub === "0" ? attributes & ~UNDERLINE : attributes | UNDERLINE;
        case 21:
            return attributes | UNDERLINE;
        case 24:
            return attributes & ~UNDERLINE;
        case 5:
        case 6:
            return attributes | BLINK;
        case 25:
            return attributes & ~BLINK;
        case 7:
            return attributes | INVERSE;
        case 27:
            return attributes & ~INVERSE;
        case 8:
            return attributes | HIDDEN;
        case 28:
            return attributes & ~HIDDEN;
        case 9:
            return attributes | STRIKE;
        case 29:
            return attributes & ~STRIKE;
        case 53:
            return attributes | OVERLINE;
        case 55:
            return attributes & ~OVERLINE;
        case 58:
            return attributes | UNDERLINE_COLOUR;
        case 59:
            return attributes & ~UNDERLINE_COLOUR;
        default:
            return attributes;
    }
}

function applySgr(attributes: number, params: string): number {
    if (params === "") return 0;
    // The usual case, one code, without splitting.
    if (params.length <= 3 && params.indexOf(";") < 0 && params.indexOf(":") < 0) return applyCode(attributes, Number(params), undefined);
    const list = params.split(";");
    for (let i = 0; i < list.length; i++) {
        const parts = list[i]!.split(":");
        const code = parts[0] === "" ? 0 : Number(parts[0]);
        attributes = applyCode(attributes, code, parts[1]);
        // The colour's own numbers: "5;n" or "2;r;g;b" (with colons they are in this part).
        if ((code === 38 || code === 48 || code === 58) && parts.length === 1) {
            const kind = list[i + 1];
            i += kind === "5" ? 2 : kind === "2" ? 4 : 0;
        }
    }
    return attributes;
}

/** The streaming colouriser of one terminal: `write` takes output as it comes and hands coloured
 * output to `emit`, whole lines at once; an unfinished line goes out as it is after 32 ms of quiet
 * or when it reaches 16 KiB, and the rest of that line is then passed on uncoloured too. Escape
 * sequences, graphic attributes and the alternate screen are followed across pieces, so a line is
 * never coloured inside a sequence or over a program's own colours. With `enabled` false the
 * output passes unchanged (the state is still followed, so colouring can resume at any line). */
export class RunnerLogColorizer {
    enabled = true;
    private pending = "";
    private escape = Escape.Ground;
    private sequence = "";
    private attributes = 0;
    private alternate = false;
    /** The current line began in output already passed on. */
    private midLine = false;
    private timer: unknown = null;

    constructor(
        private readonly emit: (text: string) => void,
        private readonly timers: ColorizerTimers = { set: (cb, ms) => setTimeout(cb, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
        /** When given, the output goes here as the pieces it was cut into, in order, instead of one
         * text to `emit`: joining them would copy every character once more. */
        private readonly emitParts: ((parts: readonly string[]) => void) | null = null,
    ) {}

    /** Output is waiting for the end of its line. */
    get holding(): boolean {
        return this.pending !== "";
    }

    write(data: string): void {
        if (data.length === 0) return;
        this.cancelTimer();
        // The held text has no line feed, so the last line ending is in `data`. The held start of a
        // line is joined only to the rest of that line: the bulk of `data` is read where it is.
        const last = data.lastIndexOf("\n");
        const parts: string[] = [];
        let rest: string;
        if (last < 0) rest = this.pending.length === 0 ? data : this.pending + data;
        else {
            let from = 0;
            if (this.pending.length > 0) {
                const first = data.indexOf("\n") + 1;
                const line = this.pending + data.slice(0, first);
                this.lines(line, 0, line.length, parts);
                from = first;
            }
            if (from <= last) this.lines(data, from, last + 1, parts);
            rest = last + 1 === data.length ? "" : data.slice(last + 1);
        }
        this.pending = "";
        if (rest.length >= FLUSH_LENGTH) {
            parts.push(this.passThrough(rest));
            this.midLine = true;
            rest = "";
        }
        if (parts.length > 0) this.hand(parts);
        if (rest.length > 0) {
            this.pending = rest;
            this.timer = this.timers.set(() => this.flush(), FLUSH_QUIET_MS);
        }
    }

    /** Hands on an unfinished line as it is. */
    flush(): void {
        this.cancelTimer();
        if (this.pending === "") return;
        const text = this.pending;
        this.pending = "";
        this.midLine = true;
        this.hand([this.passThrough(text)]);
    }

    private hand(parts: string[]): void {
        if (this.emitParts !== null) {
            this.emitParts(parts);
            return;
        }
        // Concatenated rather than joined: V8 links the pieces without copying them.
        let out = parts[0]!;
        for (let i = 1; i < parts.length; i++) out += parts[i]!;
        this.emit(out);
    }

    dispose(): void {
        this.cancelTimer();
        this.pending = "";
    }

    private cancelTimer(): void {
        if (this.timer !== null) this.timers.clear(this.timer);
        this.timer = null;
    }

    // The whole lines text[from, end): runs of plain lines are coloured in one go, the others one
    // at a time (they change the escape state or are left as they are).
    private lines(text: string, from: number, end: number, parts: string[]): void {
        if (!this.enabled) {
            this.midLine = false;
            parts.push(this.passThrough(from === 0 && end === text.length ? text : text.slice(from, end)));
            return;
        }
        let at = from;
        while (at < end) {
            if (this.midLine || this.escape !== Escape.Ground || this.attributes !== 0 || this.alternate) {
                const next = text.indexOf("\n", at) + 1;
                parts.push(this.line(text, at, next));
                at = next;
                continue;
            }
            SPECIAL.lastIndex = at;
            const special = SPECIAL.exec(text);
            const stop = special === null || special.index >= end ? end : text.lastIndexOf("\n", special.index - 1) + 1;
            if (stop > at) {
                plainLines(text, at, stop, parts);
                at = stop;
            }
            if (at < end) {
                const next = text.indexOf("\n", at) + 1;
                parts.push(this.line(text, at, next));
                at = next;
            }
        }
    }

    // The line text[start, end) that ends with "\n" (maybe "\r\n").
    private line(text: string, start: number, end: number): string {
        const continued = this.midLine;
        this.midLine = false;
        const withEnding = text.slice(start, end);
        if (!this.enabled || continued || this.escape !== Escape.Ground || this.attributes !== 0 || this.alternate) return this.passThrough(withEnding);
        const crlf = end - start >= 2 && text.charCodeAt(end - 2) === 13;
        const body = withEnding.slice(0, withEnding.length - (crlf ? 2 : 1));
        if (body.includes("\u001b")) return this.passThrough(withEnding);
        if (body.includes("\r") || OTHER_CONTROLS.test(body)) return withEnding;
        return colorizeLogLine(body) + (crlf ? "\r\n" : "\n");
    }

    // Output passed on unchanged, its escape state, graphic attributes and screen remembered.
    private passThrough(text: string): string {
        let i = this.escape === Escape.Ground ? text.indexOf("\u001b") : 0;
        if (i < 0) return text;
        // Where the parameters of the CSI sequence being read begin in `text` (-1: it began in
        // earlier output, its start is in `sequence`).
        let csiStart = -1;
        for (; i < text.length; i++) {
            const c = text.charCodeAt(i);
            switch (this.escape) {
                case Escape.Ground:
                    if (c === 0x1b) this.escape = Escape.Esc;
                    else {
                        const next = text.indexOf("\u001b", i);
                        if (next < 0) return text;
                        i = next - 1;
                    }
                    break;
                case Escape.Esc:
                    if (c === 0x5b) {
                        this.escape = Escape.Csi;
                        this.sequence = "";
                        csiStart = i + 1;
                    } else if (c === 0x5d) this.escape = Escape.Osc;
                    else if (c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) this.escape = Escape.Str;
                    else if (c >= 0x20 && c <= 0x2f) this.escape = Escape.EscIntermediate;
                    else if (c === 0x1b) this.escape = Escape.Esc;
                    else if (c >= 0x30 && c <= 0x7e) this.escape = Escape.Ground;
                    break;
                case Escape.EscIntermediate:
                    if (c >= 0x30 && c <= 0x7e) this.escape = Escape.Ground;
                    else if (c === 0x1b) this.escape = Escape.Esc;
                    break;
                case Escape.Csi:
                    if (c >= 0x40 && c <= 0x7e) {
                        this.escape = Escape.Ground;
                        // The parameters and intermediates (a runaway sequence is not kept whole).
                        const params = csiStart >= 0 ? text.slice(csiStart, i) : this.sequence + text.slice(0, i);
                        this.sequence = "";
                        this.endCsi(params.length > 256 ? params.slice(0, 256) : params, c);
                    } else if (c === 0x1b) this.escape = Escape.Esc;
                    else if (c === 0x18 || c === 0x1a) this.escape = Escape.Ground;
                    break;
                case Escape.Osc:
                    if (c === 0x07 || c === 0x18 || c === 0x1a) this.escape = Escape.Ground;
                    else if (c === 0x1b) this.escape = Escape.StrEsc;
                    break;
                case Escape.Str:
                    if (c === 0x18 || c === 0x1a) this.escape = Escape.Ground;
                    else if (c === 0x1b) this.escape = Escape.StrEsc;
                    break;
                case Escape.StrEsc:
                    // ST ends the string; any other ESC sequence ends it and starts anew.
                    if (c === 0x5c) this.escape = Escape.Ground;
                    else {
                        this.escape = Escape.Esc;
                        i -= 1;
                    }
                    break;
            }
        }
        if (this.escape === Escape.Csi) {
            const carried = csiStart >= 0 ? text.slice(csiStart) : this.sequence + text;
            this.sequence = carried.length > 256 ? carried.slice(0, 256) : carried;
        }
        return text;
    }

    private endCsi(params: string, final: number): void {
        if (final === 0x6d && /^[0-9;:]*$/.test(params)) this.attributes = applySgr(this.attributes, params);
        else if ((final === 0x68 || final === 0x6c) && params.startsWith("?")) {
            for (const mode of params.slice(1).split(";")) {
                if (mode === "1049" || mode === "1047" || mode === "47") this.alternate = final === 0x68;
            }
        } else if (final === 0x63 && params === "!") {
            // DECSTR, a soft reset, turns the attributes off.
            this.attributes = 0;
        }
    }
}

const noop = (): void => undefined;

/** Hands on one completion per piece of text. */
export type ColourWrite = (data: string, parsed: () => void) => void;

/** The colouriser as a stage of a terminal's output path: each write's completion goes with the
 * next text handed on (text held for the end of its line keeps its completion until then, at most
 * 32 ms or 16 KiB), so every write is acknowledged once and none is lost. */
export class ColorizingOutput {
    private readonly colorizer: RunnerLogColorizer;
    private held: Array<() => void> = [];

    constructor(
        private readonly next: ColourWrite,
        timers?: ColorizerTimers,
    ) {
        // The pieces go on one by one (the emulator parses them in order); the held completions go
        // with the last.
        this.colorizer = new RunnerLogColorizer(
            () => undefined,
            timers,
            (parts) => {
                const completions = this.held;
                this.held = [];
                const last = parts.length - 1;
                for (let i = 0; i < last; i++) this.next(parts[i]!, noop);
                this.next(parts[last]!, () => {
                    for (const done of completions) done();
                });
            },
        );
    }

    set enabled(on: boolean) {
        this.colorizer.enabled = on;
    }

    get enabled(): boolean {
        return this.colorizer.enabled;
    }

    write(data: string, parsed: () => void): void {
        this.held.push(parsed);
        this.colorizer.write(data);
        // Nothing was handed on and nothing is held: the write was empty.
        if (!this.colorizer.holding && this.held.length > 0 && data === "") this.settle();
    }

    /** Hands on what waits for the end of its line. */
    flush(): void {
        this.colorizer.flush();
    }

    /** The view goes: what is held is dropped and its completions run. */
    dispose(): void {
        this.colorizer.dispose();
        this.settle();
    }

    private settle(): void {
        const completions = this.held;
        this.held = [];
        for (const done of completions) done();
    }
}

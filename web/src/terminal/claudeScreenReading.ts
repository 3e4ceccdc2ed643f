// What Claude Code's screen says that no hook reports: the model in use, the permission mode of its
// mode banner and whether silent mode is on. Each output chunk is read on its own, cleaned of
// escapes and cut into lines of at most 120 characters; a value that differs from the last one
// known becomes a change of the session's runtime fields.

export interface ClaudeRuntimeFields {
    runtimeModel?: string | null;
    runtimeMode?: string | null;
    runtimeSilent?: boolean;
    runtimeUpdatedAt?: number;
}

export const SCREEN_LINE_MAX_CHARS = 120;

// Colours and styles join the text they decorate; every other escape (cursor moves, erases,
// titles) stands between words.
const STYLE = /\x1b\[[0-9;:]*m/gu;
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x9b[0-?]*[ -/]*[@-~]|\x1b[\]PX^_][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[ -/]*[0-~]?/gu;
const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/gu;

/** "model: …", "current model = …", "using …", "switched to …" followed by a Claude model. */
const MODEL_PHRASE = /(?:\b(?:current\s+)?model\s*[:=]|\busing\b|\bswitched\s+to\b)\s*((?:claude[-\s]?)?(?:opus|sonnet|haiku)\b[^\r\n]*)/iu;
const MODEL_NAME = /^(?:claude[-\s]?)?(?:opus|sonnet|haiku)(?:[-\s.]?(?:\d+(?:\.\d+)*[a-z]?|[[(]\d+[km][\])]))*/iu;

/** The permission mode each of Claude's mode banners stands for; the shortcuts hint shows in the
 * default mode only. */
const MODE_BANNERS: ReadonlyArray<[RegExp, string]> = [
    [/bypass\s+permissions\s+on/iu, "bypassPermissions"],
    [/accept\s+edits\s+on/iu, "acceptEdits"],
    [/plan\s+mode\s+on/iu, "plan"],
    [/\?\s+for\s+shortcuts/iu, "default"],
];
const SILENT = /silent\s+mode\b[\s:=：]*(off|disabled|on|enabled)?/iu;

/** Words capitalised, letters in version words upper case ("1m" → "1M"), nothing after "|". */
export function tidyModelName(raw: string): string {
    const name = raw.split("|")[0]!.trim();
    return name
        .split(/([-\s]+)/u)
        .map((word) => (/\d/u.test(word) ? word.toUpperCase() : word.charAt(0).toUpperCase() + word.slice(1).toLowerCase()))
        .join("");
}

/** The screen lines of one output chunk. */
export function screenLines(chunk: string): string[] {
    const text = chunk.replace(STYLE, "").replace(ESCAPES, " ").replace(CONTROLS, " ");
    const lines: string[] = [];
    for (const line of text.split(/\r\n|\r|\n/u)) {
        const chars = Array.from(line);
        for (let start = 0; start < chars.length; start += SCREEN_LINE_MAX_CHARS) lines.push(chars.slice(start, start + SCREEN_LINE_MAX_CHARS).join(""));
    }
    return lines.filter((line) => line.trim() !== "");
}

export interface ClaudeScreenValues {
    model: string | null;
    mode: string | null;
    silent: boolean | null;
}

/** What one line shows, each value null when the line says nothing of it. */
export function readScreenLine(line: string): ClaudeScreenValues {
    const values: ClaudeScreenValues = { model: null, mode: null, silent: null };
    const phrase = MODEL_PHRASE.exec(line);
    const name = phrase === null ? null : MODEL_NAME.exec(phrase[1]!.split("|")[0]!.trim());
    if (name !== null) values.model = tidyModelName(name[0]);
    for (const [banner, mode] of MODE_BANNERS) {
        if (!banner.test(line)) continue;
        values.mode = mode;
        break;
    }
    const silent = SILENT.exec(line);
    if (silent !== null) values.silent = !/^(?:off|disabled)$/iu.test(silent[1] ?? "");
    return values;
}

export class ClaudeScreenReader {
    private model: string | null;
    private mode: string | null;
    private silent: boolean | null;

    /** `known`: what the session record holds already. */
    constructor(known: ClaudeRuntimeFields = {}, private readonly now: () => number = () => Date.now()) {
        this.model = known.runtimeModel ?? null;
        this.mode = known.runtimeMode ?? null;
        this.silent = known.runtimeSilent ?? null;
    }

    /** Reads one output chunk; the changed runtime fields, or null when nothing changed. */
    read(chunk: string): ClaudeRuntimeFields | null {
        const patch: ClaudeRuntimeFields = {};
        for (const line of screenLines(chunk)) {
            const seen = readScreenLine(line);
            if (seen.model !== null && seen.model !== this.model) patch.runtimeModel = this.model = seen.model;
            if (seen.mode !== null && seen.mode !== this.mode) patch.runtimeMode = this.mode = seen.mode;
            if (seen.silent !== null && seen.silent !== this.silent) patch.runtimeSilent = this.silent = seen.silent;
        }
        if (Object.keys(patch).length === 0) return null;
        patch.runtimeUpdatedAt = this.now();
        return patch;
    }
}

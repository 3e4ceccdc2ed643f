// Reading a failed commit-message generation: the application rejects with an error object
// ({code, detail, exitCode, attempts}); older paths and argument failures give a text, which may
// itself be that object as JSON. The toast names the kind, the attempts and, for the kinds where it
// helps, the exit code and a short detail.

export const GENERATION_CODES = [
    "capacity",
    "rateLimited",
    "authentication",
    "quota",
    "network",
    "timeout",
    "outputLimit",
    "emptyOutput",
    "unavailable",
    "invalidInput",
    "processFailed",
] as const;
export type GenerationCode = (typeof GENERATION_CODES)[number];

export interface GenerationFailure {
    code: GenerationCode;
    attempts: number;
    detail: string | null;
    exitCode: number | null;
}

const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]/g;

/** The last 8,192 characters without escapes; its "error"/"fatal" lines (else all lines); the last
 * three distinct ones joined by spaces; at most 240 characters. */
export function shortDetail(text: string): string | null {
    const tail = [...text].slice(-8192).join("").replace(ESCAPES, "");
    const lines = tail.split(/\r?\n|\r/).map((line) => line.trim()).filter((line) => line !== "");
    const errors = lines.filter((line) => /^(error|fatal)/i.test(line));
    const used = errors.length > 0 ? errors : lines;
    const picked: string[] = [];
    for (let i = used.length - 1; i >= 0 && picked.length < 3; i--) if (!picked.includes(used[i])) picked.unshift(used[i]);
    const joined = picked.join(" ");
    if (joined === "") return null;
    const chars = [...joined];
    return chars.length > 240 ? `${chars.slice(0, 239).join("")}…` : joined;
}

export function readGenerationFailure(error: unknown): GenerationFailure {
    let value: unknown = error;
    if (value instanceof Error) value = value.message;
    if (typeof value === "string" && value.trimStart().startsWith("{")) {
        try {
            value = JSON.parse(value);
        } catch {
            // a text after all
        }
    }
    if (value === null || typeof value !== "object") {
        return { code: "processFailed", attempts: 1, detail: typeof value === "string" ? shortDetail(value) : null, exitCode: null };
    }
    const record = value as Record<string, unknown>;
    const code = GENERATION_CODES.includes(record.code as GenerationCode) ? (record.code as GenerationCode) : "processFailed";
    const attempts = typeof record.attempts === "number" && Number.isInteger(record.attempts) && record.attempts >= 0 ? record.attempts : 1;
    const rawDetail = typeof record.detail === "string" ? record.detail : typeof record.message === "string" ? record.message : null;
    const exitCode = typeof record.exitCode === "number" && Number.isInteger(record.exitCode) ? record.exitCode : null;
    return { code, attempts, detail: rawDetail === null ? null : shortDetail(rawDetail), exitCode };
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function generationFailureText(failure: GenerationFailure, t: Translate): string {
    let text = `${t("sidebar.gitGenerateCommitMessageFailed")}: ${t(`sidebar.gitGenerationErrors.${failure.code}`, { attempts: failure.attempts })}`;
    if (failure.code === "processFailed" && failure.exitCode !== null) text += ` ${t("sidebar.gitGenerationExitCode", { code: failure.exitCode })}`;
    if ((failure.code === "processFailed" || failure.code === "invalidInput" || failure.code === "unavailable") && failure.detail) text += ` ${failure.detail}`;
    return text;
}

export interface CommitMessageProfile {
    id: string;
    name: string;
    instructions: string;
}

/** The chosen profile, else the default one, else the first; null without profiles. */
export function pickProfile(profiles: CommitMessageProfile[], chosenId: string | null, defaultId: string): CommitMessageProfile | null {
    return profiles.find((p) => p.id === chosenId) ?? profiles.find((p) => p.id === defaultId) ?? profiles[0] ?? null;
}

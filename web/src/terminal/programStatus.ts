// Program status reports (OSC 7501): agents that support them say whether they are working. A
// query "?" asks whether the terminal understands them and is answered by sending the same query
// back; "state=clear" forgets the status; otherwise the text is key=value fields separated by ":".
// Only reports of the session's own agent count (the "app" its profile names: "claude-code" for
// Claude, "codex" for Codex), and only its top-level ones (no "parent" field).
import { agentProfileOf } from "../agents/agentProfiles";

export const PROGRAM_STATUS_OSC = 7501;
export const PROGRAM_STATUS_MAX_CHARS = 4096;
export const PROGRAM_STATUS_QUERY = "\x1b]7501;?\x07";

export type ProgramStatus = "working" | "idle";

/** The fields of a report, or null when it is too long or not key=value fields. */
export function parseProgramStatusFields(text: string): Map<string, string> | null {
    if (text.length > PROGRAM_STATUS_MAX_CHARS) return null;
    const fields = new Map<string, string>();
    for (const field of text.split(":")) {
        const separator = field.indexOf("=");
        if (separator <= 0) return null;
        fields.set(field.slice(0, separator), field.slice(separator + 1));
    }
    return fields;
}

export interface ProgramStatusOptions {
    agentId: () => string | null | undefined;
    /** Sends text to the process (the answer to a query). */
    reply(data: string): void;
    /** Called with every accepted report, repeated states included. */
    onReport?(status: ProgramStatus | null): void;
}

export class ProgramStatusTracker {
    private status: ProgramStatus | null = null;

    constructor(private readonly options: ProgramStatusOptions) {}

    get current(): ProgramStatus | null {
        return this.status;
    }

    /** Handles the text of one OSC 7501 sequence. Always consumes it. */
    handle(data: string): boolean {
        if (data === "?") {
            this.options.reply(PROGRAM_STATUS_QUERY);
            return true;
        }
        if (data === "state=clear") {
            this.set(null);
            return true;
        }
        const fields = parseProgramStatusFields(data);
        if (fields === null || fields.has("parent")) return true;
        const app = agentProfileOf(this.options.agentId())?.quirks.programStatusApp ?? null;
        if (app === null || fields.get("app") !== app) return true;
        const state = fields.get("state");
        if (state === "working") this.set("working");
        else if (state === "idle" || state === "done") this.set("idle");
        return true;
    }

    private set(status: ProgramStatus | null): void {
        this.status = status;
        this.options.onReport?.(status);
    }
}

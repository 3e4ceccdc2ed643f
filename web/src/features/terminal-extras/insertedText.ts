// The exact text that a paste of a saved screenshot or a drop of files puts into a terminal's
// input, for the program in it: an agent reads file references, a shell reads words.

export interface DroppedEntry {
    path: string;
    kind: "file" | "directory";
    name?: string;
}

/** What runs in the terminal: a plain shell (the user's POSIX shell for "powershell", /bin/sh for
 * "cmd") or an agent by its id. */
export type DropTarget = { kind: "shell" } | { kind: "agent"; agentId: string };

/** Agents that read "@path" as a reference to a file. */
const AT_SIGN_AGENTS = new Set(["claude", "antigravity", "opencode"]);
/** Agents told in words that an entry is a folder. */
const DIRECTORY_SUFFIX_AGENTS = new Set(["codex", "qoder"]);

const NEEDS_DOUBLE_QUOTES = /[\s"'`$;&|<>()]/;
// C0 controls, DEL and the C1 controls: never sent as part of a path.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

/** A path as an agent's file reference: forward slashes, in double quotes (inner ones escaped) when
 * it holds white space, a quote, a backtick or one of $ ; & | < > ( ). */
export function agentPathText(path: string): string {
    const slashed = path.replace(/\\/g, "/");
    if (!NEEDS_DOUBLE_QUOTES.test(slashed)) return slashed;
    return `"${slashed.replace(/"/g, '\\"')}"`;
}

/** One word for a POSIX shell: in single quotes, an inner single quote written as '\''. A control
 * character is never written as itself (a line break would end the command line there): it joins
 * the word as a $'\ooo' octal escape, which bash, zsh and ksh read as that character; a shell
 * without that form reads a literal text and still runs nothing. */
export function posixShellWord(path: string): string {
    let word = "";
    let run = "";
    const flush = () => {
        if (run !== "" || word === "") word += `'${run.replace(/'/g, "'\\''")}'`;
        run = "";
    };
    for (const char of path) {
        if (!CONTROL.test(char)) {
            run += char;
            continue;
        }
        if (run !== "") flush();
        const bytes = new TextEncoder().encode(char);
        word += `$'${Array.from(bytes, (b) => `\\${b.toString(8).padStart(3, "0")}`).join("")}'`;
    }
    if (run !== "" || word === "") flush();
    return word;
}

/** The text that pasting the saved screenshot at `path` inserts for an agent: a space, "@" for the
 * agents that read it, the path as an agent reference, and a space. */
export function clipboardImageReferenceText(path: string, agentId: string): string {
    return ` ${AT_SIGN_AGENTS.has(agentId) ? "@" : ""}${agentPathText(path)} `;
}

function agentEntryText(entry: DroppedEntry, agentId: string): string {
    let path = entry.path.replace(CONTROLS, " ").trim().replace(/\\/g, "/");
    // A trailing "/" goes, except for a root.
    if (path.length > 1 && path.endsWith("/") && !/^[A-Za-z]:\/$/.test(path)) path = path.replace(/\/+$/, "") || "/";
    let text = agentPathText(path);
    if (AT_SIGN_AGENTS.has(agentId)) text = `@${text}`;
    if (entry.kind === "directory" && DIRECTORY_SUFFIX_AGENTS.has(agentId)) text += " (directory)";
    return text;
}

/** The entries joined with spaces, each written for the target; the text never holds a control
 * character. */
export function droppedEntriesText(entries: readonly DroppedEntry[], target: DropTarget): string {
    const usable = entries.filter((entry) => entry.path.trim().length > 0);
    if (target.kind === "shell") return usable.map((entry) => posixShellWord(entry.path)).join(" ");
    return usable.map((entry) => agentEntryText(entry, target.agentId)).join(" ");
}

export const AGENT_FILES_MIME = "application/x-mivora-agent-files";

/** The entries of the explorer's drag data; entries of another kind or with an empty path are dropped. */
export function parseAgentFilesDrag(data: string): { projectPath: string; entries: DroppedEntry[] } | null {
    let value: unknown;
    try {
        value = JSON.parse(data);
    } catch {
        return null;
    }
    if (typeof value !== "object" || value === null) return null;
    const record = value as { type?: unknown; projectPath?: unknown; entries?: unknown };
    if (record.type !== "mivora-agent-files" || typeof record.projectPath !== "string" || !Array.isArray(record.entries)) return null;
    const entries: DroppedEntry[] = [];
    for (const item of record.entries as unknown[]) {
        if (typeof item !== "object" || item === null) continue;
        const { path, kind, name } = item as { path?: unknown; kind?: unknown; name?: unknown };
        if (typeof path !== "string" || path.length === 0 || (kind !== "file" && kind !== "directory")) continue;
        const entry: DroppedEntry = { path, kind };
        if (typeof name === "string") entry.name = name;
        entries.push(entry);
    }
    return { projectPath: record.projectPath, entries };
}

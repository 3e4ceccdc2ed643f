// Quick commands as the interface sees them: which are usable, their order by last use, the menu's
// search and ranking, the command written for a chosen script, and the usage kept per project.
// Pure functions; the commands and the stores live elsewhere.

export type QuickCommandAction = "terminal-command" | "agent-prompt";

export interface QuickCommandScope {
    type: "repository";
    repositoryId: string;
}

export interface QuickCommand {
    id: string;
    label: string;
    action: QuickCommandAction;
    command: string;
    appendEnter: boolean;
    agentId?: string | null;
    scope: QuickCommandScope;
}

export const MAX_LABEL_CHARS = 80;
export const MAX_COMMAND_CHARS = 4000;
export const MAX_QUERY_BYTES = 2048;

const chars = (text: string) => [...text].length;

/** A loaded entry in the interface's form, or null when it is not one. */
export function sanitizeQuickCommand(value: unknown): QuickCommand | null {
    if (typeof value !== "object" || value === null) return null;
    const v = value as Record<string, unknown>;
    const scope = v.scope as Record<string, unknown> | undefined;
    if (typeof v.id !== "string" || v.id.trim() === "") return null;
    if (typeof v.label !== "string" || typeof v.command !== "string") return null;
    if (v.action !== "terminal-command" && v.action !== "agent-prompt") return null;
    if (typeof scope !== "object" || scope === null || scope.type !== "repository" || typeof scope.repositoryId !== "string") return null;
    if (chars(v.label) > MAX_LABEL_CHARS || chars(v.command) > MAX_COMMAND_CHARS) return null;
    const command: QuickCommand = {
        id: v.id,
        label: v.label,
        action: v.action,
        command: v.command,
        appendEnter: v.appendEnter !== false,
        scope: { type: "repository", repositoryId: scope.repositoryId },
    };
    if (v.action === "agent-prompt" && typeof v.agentId === "string") command.agentId = v.agentId;
    return command;
}

export function isUsable(command: QuickCommand, knownAgents: readonly string[]): boolean {
    if (command.label.trim() === "" || command.command.trim() === "") return false;
    if (command.action === "agent-prompt") return typeof command.agentId === "string" && knownAgents.includes(command.agentId);
    return true;
}

export function belongsTo(command: QuickCommand, projectPath: string | null): boolean {
    return projectPath !== null && command.scope.repositoryId === projectPath;
}

/** Most recently used first; commands never used keep their order, after the used ones. */
export function orderByUsage(commands: readonly QuickCommand[], usage: Readonly<Record<string, number>>): QuickCommand[] {
    return commands
        .map((command, index) => ({ command, index, used: usage[command.id] ?? 0 }))
        .sort((a, b) => b.used - a.used || a.index - b.index)
        .map((entry) => entry.command);
}

// Space, tab to carriage return, no-break space, the space separators, line and paragraph
// separators, ideographic space and the byte-order mark.
const SPACE_RUN = /[\u0009-\u000d\u0020\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/g;

export function normalizeSearchText(text: string): string {
    return text.toLowerCase().replace(SPACE_RUN, " ").trim();
}

function textScore(text: string, query: string): number | null {
    if (text === query) return 0;
    if (text.startsWith(query)) return 50;
    let at = text.indexOf(query);
    const first = at;
    while (at > 0) {
        if (text[at - 1] === " ") return 100 + at;
        at = text.indexOf(query, at + 1);
    }
    return first < 0 ? null : 200 + first;
}

/** The commands that match `query`, best first; ties keep the list's order. */
export function searchQuickCommands(commands: readonly QuickCommand[], query: string): QuickCommand[] {
    const trimmed = query.trim();
    if (new TextEncoder().encode(trimmed).length > MAX_QUERY_BYTES) return [];
    const q = normalizeSearchText(trimmed);
    if (q === "") return [...commands];
    const scored: { command: QuickCommand; score: number; index: number }[] = [];
    commands.forEach((command, index) => {
        const label = textScore(normalizeSearchText(command.label), q);
        const body = textScore(normalizeSearchText(command.command), q);
        const scores = [label, body === null ? null : body + 400].filter((s): s is number => s !== null);
        if (scores.length > 0) scored.push({ command, score: Math.min(...scores), index });
    });
    return scored.sort((a, b) => a.score - b.score || a.index - b.index).map((entry) => entry.command);
}

export interface ScriptChoice {
    command: string;
    label: string;
}

/** The extensions the script chooser offers (and "all files"). */
export const SCRIPT_EXTENSIONS = ["bat", "cmd", "ps1", "sh", "bash", "py", "js", "ts"] as const;

const SHELL_PLAIN = /^[\w./@%+=:,-]+$/;
const quoteWord = (word: string) => (SHELL_PLAIN.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`);

/** The command line for a chosen script, and the label to use when none was typed (the file name
 * without its extension). A script inside the project is written relative to it: PowerShell
 * scripts as "powershell -ExecutionPolicy Bypass -File .\" and the path with backslashes, batch
 * files and other files as ".\" and the path, shell scripts as "bash ./", Python as "python3 ./"
 * and JavaScript or TypeScript as "node ./" with the path in slashes (single-quoted when the shell
 * would read anything in it). A script elsewhere is written with its absolute path as it is. */
export function scriptCommand(projectPath: string, scriptPath: string): ScriptChoice {
    const root = projectPath.replace(/\/+$/, "");
    const inside = root !== "" && scriptPath.startsWith(root + "/");
    const path = inside ? scriptPath.slice(root.length + 1) : scriptPath;
    const name = path.slice(path.lastIndexOf("/") + 1);
    const dot = name.lastIndexOf(".");
    const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
    const label = dot > 0 ? name.slice(0, dot) : name;
    const local = (runner: string) => `${runner} ${quoteWord(inside ? `./${path}` : path)}`;
    const windows = (text: string) => (inside ? `.\\${text}` : text);
    let command: string;
    if (extension === "ps1") command = `powershell -ExecutionPolicy Bypass -File ${inside ? windows(path.replace(/\//g, "\\")) : quoteWord(path)}`;
    else if (extension === "sh" || extension === "bash") command = local("bash");
    else if (extension === "py") command = local("python3");
    else if (extension === "js" || extension === "ts") command = local("node");
    else command = inside ? windows(path) : quoteWord(path);
    return { command, label };
}

export type UsageByProject = Record<string, Record<string, number>>;

const validTime = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value) && value > 0;

/** `current` with `incoming` merged in: only positive whole times, the larger per id. */
export function mergeUsage(current: Readonly<Record<string, number>>, incoming: unknown): Record<string, number> {
    const merged: Record<string, number> = {};
    for (const [id, time] of Object.entries(current)) if (validTime(time)) merged[id] = time;
    if (typeof incoming === "object" && incoming !== null) {
        for (const [id, time] of Object.entries(incoming as Record<string, unknown>)) {
            if (validTime(time) && time > (merged[id] ?? 0)) merged[id] = time;
        }
    }
    return merged;
}

export interface QuickCommandDraft {
    label: string;
    action: QuickCommandAction;
    agentId: string | null;
    command: string;
    appendEnter: boolean;
}

export type DraftProblem = "projectRequired" | "labelRequired" | "commandRequired" | "agentRequired" | "tooLong";

/** The command to save from a draft, or why it cannot be saved. */
export function commandFromDraft(draft: QuickCommandDraft, projectPath: string | null, id: string): QuickCommand | DraftProblem {
    if (projectPath === null) return "projectRequired";
    const label = draft.label.trim();
    const command = draft.command.replace(/\s+$/u, "");
    if (label === "") return "labelRequired";
    if (command.trim() === "") return "commandRequired";
    if (draft.action === "agent-prompt" && (draft.agentId === null || draft.agentId === "")) return "agentRequired";
    if (chars(label) > MAX_LABEL_CHARS || chars(command) > MAX_COMMAND_CHARS) return "tooLong";
    const saved: QuickCommand = { id, label, action: draft.action, command, appendEnter: draft.appendEnter, scope: { type: "repository", repositoryId: projectPath } };
    if (draft.action === "agent-prompt") saved.agentId = draft.agentId;
    return saved;
}

// The hooks page's model: the agents whose hooks can be listed, where a hook comes from (decided
// from its command), the filters, the summary, and the Codex status-connection state. Pure.
//
// Invariants:
// - A hook's source is "mivora" only when its command names one of the application's scripts as a
//   whole word: at the start or after a path separator, a blank or a quote, and followed by a blank,
//   a quote or the end. "mivora-hook.cjs.bak" is not the script.
// - Counts per scope are taken after the search and event filters.
// - The Codex state only moves to "observed" from "pending" (or before a check) by a callback;
//   "disabled" and "error" stay until the next check.

export type HookAgent = "claude" | "codex" | "qoder" | "antigravity" | "opencode" | "pi";
export const HOOK_AGENTS: readonly HookAgent[] = ["claude", "codex", "qoder", "antigravity", "opencode", "pi"];

export interface HookInfo {
    agent: string;
    id: string;
    name: string;
    enabled: boolean;
    scope: string;
    event: string;
    matcher: string;
    command: string;
    commandPreview: string;
    timeout: number | null;
    configPath: string;
    updatedAt: number | null;
}

export interface HookCatalog {
    hooks: HookInfo[];
    workspaceConfigPath: string | null;
    userConfigPath: string;
}

export interface HookDetail {
    hook: HookInfo;
    rawConfig: string;
}

export interface WorkspaceHookMigrationResult {
    removedCount: number;
    catalog: HookCatalog;
}

export interface AgentHookStatus {
    agent: string;
    configured: boolean;
    configPath: string;
    detail: string | null;
    codexActivation: { disabled: boolean; configurationId: string } | null;
}

export type HookSource = "mivora" | "orca" | "pebrel" | "other";
export const HOOK_SOURCES: readonly HookSource[] = ["mivora", "orca", "pebrel", "other"];

const SCRIPTS: ReadonlyArray<readonly [HookSource, readonly string[]]> = [
    ["mivora", ["mivora-hook.cjs", "mivora-agent-hook.cjs", "mivora-status.js", "mivora-agent-status.js"]],
    ["orca", ["orca-agent-hook.exe"]],
    ["pebrel", ["pebrel-hook.exe"]],
];

const BEFORE = new Set(["/", "\\", " ", "\t", '"', "'"]);
const AFTER = new Set([" ", "\t", '"', "'"]);

function namesWord(command: string, word: string): boolean {
    for (let at = command.indexOf(word); at >= 0; at = command.indexOf(word, at + 1)) {
        const before = at === 0 ? null : command[at - 1];
        const after = at + word.length >= command.length ? null : command[at + word.length];
        if ((before === null || BEFORE.has(before)) && (after === null || AFTER.has(after))) return true;
    }
    return false;
}

export function hookSource(command: string): HookSource {
    for (const [source, scripts] of SCRIPTS) if (scripts.some((script) => namesWord(command, script))) return source;
    return "other";
}

export interface HookFilters {
    scope: "all" | "workspace" | "user";
    event: string;
    search: string;
}

function matchesSearch(hook: HookInfo, needle: string): boolean {
    if (needle === "") return true;
    return [hook.name, hook.event, hook.matcher, hook.command, hook.configPath].some((text) => text.toLowerCase().includes(needle));
}

export function filterHooks(hooks: readonly HookInfo[], filters: HookFilters): HookInfo[] {
    const needle = filters.search.trim().toLowerCase();
    return hooks.filter(
        (hook) => (filters.scope === "all" || hook.scope === filters.scope) && (filters.event === "all" || hook.event === filters.event) && matchesSearch(hook, needle),
    );
}

export function hookScopeCounts(hooks: readonly HookInfo[], filters: Omit<HookFilters, "scope">): Record<"workspace" | "user", number> {
    const shown = filterHooks(hooks, { ...filters, scope: "all" });
    return { workspace: shown.filter((h) => h.scope === "workspace").length, user: shown.filter((h) => h.scope === "user").length };
}

export function hookEvents(hooks: readonly HookInfo[]): string[] {
    return [...new Set(hooks.map((hook) => hook.event))].sort();
}

export interface HookGroup {
    source: HookSource;
    hooks: HookInfo[];
}

/** The hooks in their source groups, in the fixed order of the sources; empty groups left out. */
export function groupBySource(hooks: readonly HookInfo[]): HookGroup[] {
    return HOOK_SOURCES.map((source) => ({ source, hooks: hooks.filter((hook) => hookSource(hook.command) === source) })).filter((group) => group.hooks.length > 0);
}

export function hookSummary(hooks: readonly HookInfo[]): { entries: number; events: number; sources: number } {
    return { entries: hooks.length, events: new Set(hooks.map((h) => h.event)).size, sources: groupBySource(hooks).length };
}

export type CodexHealth = "unchecked" | "pending" | "observed" | "disabled" | "error";

/** The state after a check. `seenFor`: the configuration id under which a callback was already seen. */
export function codexHealthAfterCheck(status: AgentHookStatus, seenFor: string | null): CodexHealth {
    if (!status.configured) return "error";
    if (status.codexActivation?.disabled) return "disabled";
    if (status.codexActivation && seenFor !== null && status.codexActivation.configurationId === seenFor) return "observed";
    return "pending";
}

export function codexHealthAfterCallback(state: CodexHealth): CodexHealth {
    return state === "disabled" || state === "error" ? state : "observed";
}

/** Whether an "agent-status" payload is a Codex hook callback. */
export function isCodexCallback(payload: unknown): boolean {
    return typeof payload === "object" && payload !== null && (payload as { agent?: unknown }).agent === "codex";
}

// The window's record of when each quick command was last used, per project: kept in browser
// storage and merged with what the application stores (the later time wins).
import { create } from "zustand";
import { mergeUsage, type UsageByProject } from "./quickCommands";

const STORAGE_KEY = "mivora-quick-command-usage";

function stored(): UsageByProject {
    try {
        const raw = globalThis.localStorage?.getItem(STORAGE_KEY);
        const value = raw ? (JSON.parse(raw) as unknown) : {};
        const out: UsageByProject = {};
        if (typeof value === "object" && value !== null) for (const [project, usage] of Object.entries(value)) out[project] = mergeUsage({}, usage);
        return out;
    } catch {
        return {};
    }
}

export const useQuickCommandUsage = create<{ byProject: UsageByProject }>(() => ({ byProject: stored() }));

export function mergeProjectUsage(projectPath: string, incoming: unknown): void {
    useQuickCommandUsage.setState((state) => ({ byProject: { ...state.byProject, [projectPath]: mergeUsage(state.byProject[projectPath] ?? {}, incoming) } }));
    try {
        globalThis.localStorage?.setItem(STORAGE_KEY, JSON.stringify(useQuickCommandUsage.getState().byProject));
    } catch {
        // Without storage the usage lasts for this window.
    }
}

/** Records a use now, then with the application; the stored time it answers is merged in. */
export function recordUse(projectPath: string, commandId: string, record: (projectPath: string, commandId: string, usedAt: number) => Promise<number>, now = Date.now()): void {
    mergeProjectUsage(projectPath, { [commandId]: now });
    record(projectPath, commandId, now).then(
        (stored) => mergeProjectUsage(projectPath, { [commandId]: stored }),
        (error: unknown) => console.warn("Could not record the quick command use:", error),
    );
}

// Quick commands the user wrote here or has accepted once, by project, id and text: one that came
// with the repository (or whose text changed outside the application) asks before its first run.
const TRUSTED_KEY = "mivora-trusted-quick-commands";

const trustKey = (projectPath: string, id: string, command: string) => JSON.stringify([projectPath, id, command]);

function trustedSet(): Set<string> {
    try {
        const value = JSON.parse(globalThis.localStorage?.getItem(TRUSTED_KEY) ?? "[]") as unknown;
        return new Set(Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : []);
    } catch {
        return new Set();
    }
}

export function isTrustedCommand(projectPath: string, id: string, command: string): boolean {
    return trustedSet().has(trustKey(projectPath, id, command));
}

export function trustCommand(projectPath: string, id: string, command: string): void {
    const set = trustedSet();
    set.add(trustKey(projectPath, id, command));
    try {
        globalThis.localStorage?.setItem(TRUSTED_KEY, JSON.stringify([...set].slice(-500)));
    } catch {
        // Without storage the command asks again next time.
    }
}

// `GitConflictDraftStore`: the resolver's draft per (project, file), kept while the tab is closed
// and dropped once staged or found resolved; and one busy flag per project that serialises staging.
import type { GitConflictDetail } from "./conflictModel";

export interface ConflictDraft {
    detail: GitConflictDetail;
    result: string;
    initialResult: string;
    stale: boolean;
}

const drafts = new Map<string, ConflictDraft>();
const busy = new Set<string>();
const resolverTabs = new Set<string>();

export function draftKey(projectPath: string, filePath: string): string {
    return JSON.stringify([projectPath, filePath]);
}

export const conflictDrafts = {
    get: (projectPath: string, filePath: string) => drafts.get(draftKey(projectPath, filePath)),
    set: (projectPath: string, filePath: string, draft: ConflictDraft) => void drafts.set(draftKey(projectPath, filePath), draft),
    drop: (projectPath: string, filePath: string) => void drafts.delete(draftKey(projectPath, filePath)),
    /** True while some draft of the project holds an edit that is not staged. */
    hasUnsavedEdit: (projectPath: string) =>
        [...drafts.entries()].some(([key, draft]) => (JSON.parse(key) as string[])[0] === projectPath && draft.result !== draft.initialResult),
    /** Takes the project's busy flag; false when it is already held. */
    take: (projectPath: string) => {
        if (busy.has(projectPath)) return false;
        busy.add(projectPath);
        return true;
    },
    release: (projectPath: string) => void busy.delete(projectPath),
    isBusy: (projectPath: string) => busy.has(projectPath),
    /** Diff tabs opened as resolvers stay resolvers after the file is resolved. */
    markResolverTab: (projectPath: string, filePath: string) => void resolverTabs.add(draftKey(projectPath, filePath)),
    isResolverTab: (projectPath: string, filePath: string) => resolverTabs.has(draftKey(projectPath, filePath)),
};

// The git panel's pure model: the records the back end sends, the per-project status store with
// its generations (an answer older than the latest refresh of its project is dropped), the split
// into staged and unstaged lists, and the paths an action sends.
//
// Invariants: an entry's `generation` only grows; `apply` with a generation below the project's
// latest changes nothing; the staged list holds exactly the records with `staged` true.
// Project paths compare exactly, after turning "\" into "/" and dropping a trailing "/" (Linux
// paths are case-sensitive).

export type GitStatusType = "added" | "deleted" | "modified" | "renamed" | "typechange" | "untracked" | "conflicted";

export interface GitFileStatus {
    path: string;
    oldPath: string | null;
    statusType: GitStatusType;
    staged: boolean;
    insertions: number | null;
    deletions: number | null;
}

export interface GitBranchInfo {
    branchName: string;
    ahead: number;
    behind: number;
    isDetached: boolean;
    operationState: string;
}

export interface GitRepoInfo {
    isRepo: boolean;
    branchInfo: GitBranchInfo | null;
}

export interface GitProjectStatus {
    isRepo: boolean | null;
    branchInfo: GitBranchInfo | null;
    fileStatuses: GitFileStatus[];
    loading: boolean;
    error: string | null;
}

export interface GitStatusSnapshot {
    generation: number;
    projectPath: string;
    isRepo: boolean;
    statuses: GitFileStatus[];
    branch: GitBranchInfo | null;
}

export const EMPTY_PROJECT_STATUS: GitProjectStatus = Object.freeze({ isRepo: null, branchInfo: null, fileStatuses: [], loading: false, error: null }) as GitProjectStatus;

export function normalizeProjectPath(path: string): string {
    const slashed = path.replace(/\\/g, "/");
    return slashed.length > 1 ? slashed.replace(/\/+$/, "") : slashed;
}

export function sameProjectPath(a: string, b: string): boolean {
    return normalizeProjectPath(a) === normalizeProjectPath(b);
}

/** Per-project status with generations; one per window. */
export class GitStatusStore {
    private entries = new Map<string, GitProjectStatus>();
    private latest = new Map<string, number>();
    private applied = new Map<string, number>();
    private counter = 0;
    private readonly listeners = new Set<() => void>();

    get(projectPath: string): GitProjectStatus {
        return this.entries.get(normalizeProjectPath(projectPath)) ?? EMPTY_PROJECT_STATUS;
    }

    /** A fresh generation for a refresh of the project; earlier ones become stale. */
    begin(projectPath: string): number {
        const key = normalizeProjectPath(projectPath);
        const generation = ++this.counter;
        this.latest.set(key, generation);
        this.patch(key, { loading: true });
        return generation;
    }

    isLatest(projectPath: string, generation: number): boolean {
        return this.latest.get(normalizeProjectPath(projectPath)) === generation;
    }

    /** Applies a refresh's outcome; false (nothing changed) when a newer refresh started since. */
    apply(projectPath: string, generation: number, outcome: Partial<GitProjectStatus>): boolean {
        const key = normalizeProjectPath(projectPath);
        if (this.latest.get(key) !== generation) return false;
        this.applied.set(key, generation);
        this.patch(key, { ...outcome, loading: false });
        return true;
    }

    /** A snapshot published by another refresher of this window: taken when newer than the last applied. */
    applySnapshot(snapshot: GitStatusSnapshot): boolean {
        const key = normalizeProjectPath(snapshot.projectPath);
        if ((this.applied.get(key) ?? 0) >= snapshot.generation) return false;
        this.applied.set(key, snapshot.generation);
        if ((this.latest.get(key) ?? 0) < snapshot.generation) this.latest.set(key, snapshot.generation);
        this.counter = Math.max(this.counter, snapshot.generation);
        this.patch(key, { isRepo: snapshot.isRepo, branchInfo: snapshot.branch, fileStatuses: snapshot.statuses, error: null, loading: false });
        return true;
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private patch(key: string, change: Partial<GitProjectStatus>): void {
        this.entries.set(key, { ...(this.entries.get(key) ?? EMPTY_PROJECT_STATUS), ...change });
        for (const listener of this.listeners) listener();
    }
}

export interface ChangeLists {
    staged: GitFileStatus[];
    unstaged: GitFileStatus[];
}

export function splitChanges(statuses: readonly GitFileStatus[]): ChangeLists {
    return { staged: statuses.filter((s) => s.staged), unstaged: statuses.filter((s) => !s.staged) };
}

/** The number of changed files: distinct paths over both sides. */
export function changeCount(statuses: readonly GitFileStatus[]): number {
    return new Set(statuses.map((s) => s.path)).size;
}

/** Each file's old and new path, each once, in order. */
export function actionPaths(files: readonly GitFileStatus[]): string[] {
    const paths: string[] = [];
    const seen = new Set<string>();
    for (const file of files) {
        for (const path of [file.oldPath, file.path]) {
            if (path === null || path === "" || seen.has(path)) continue;
            seen.add(path);
            paths.push(path);
        }
    }
    return paths;
}

/** What a commit names: with nothing staged and something unstaged, every unstaged file (so that it
 * gets staged); otherwise nothing, and the index is committed as it is. */
export function commitFiles(statuses: readonly GitFileStatus[]): string[] {
    const { staged, unstaged } = splitChanges(statuses);
    return staged.length === 0 && unstaged.length > 0 ? actionPaths(unstaged) : [];
}

export function needsStageAllConfirmation(statuses: readonly GitFileStatus[]): boolean {
    const { staged, unstaged } = splitChanges(statuses);
    return staged.length === 0 && unstaged.length > 0;
}

export const STATUS_LETTERS: Record<GitStatusType, { letter: string; color: string }> = {
    modified: { letter: "M", color: "#d97706" },
    added: { letter: "A", color: "var(--mivora-success, #16a34a)" },
    deleted: { letter: "D", color: "var(--mivora-error, #dc2626)" },
    untracked: { letter: "U", color: "#6b7280" },
    renamed: { letter: "R", color: "#2563eb" },
    typechange: { letter: "T", color: "#0891b2" },
    conflicted: { letter: "C", color: "#9333ea" },
};

/** "+n" and "-n", each only when positive. */
export function lineCountTexts(file: GitFileStatus): { insertions: string | null; deletions: string | null } {
    return {
        insertions: file.insertions !== null && file.insertions > 0 ? `+${file.insertions}` : null,
        deletions: file.deletions !== null && file.deletions > 0 ? `-${file.deletions}` : null,
    };
}

/** Hunk staging is offered for ordinary text changes only. */
export function hunkActionsAvailable(statusType: GitStatusType | string): boolean {
    return !["conflicted", "deleted", "typechange", "untracked"].includes(statusType);
}

export function operationInProgress(branch: GitBranchInfo | null): boolean {
    return branch !== null && branch.operationState !== "" && branch.operationState !== "clean";
}

export function operationLabelKey(state: string | null | undefined): string {
    switch (state) {
        case "merge":
            return "sidebar.gitOperationMerge";
        case "rebase":
        case "rebase-interactive":
        case "rebase-merge":
            return "sidebar.gitOperationRebase";
        case "cherry-pick":
        case "cherry-pick-sequence":
            return "sidebar.gitOperationCherryPick";
        case "revert":
        case "revert-sequence":
            return "sidebar.gitOperationRevert";
        case "bisect":
            return "sidebar.gitOperationBisect";
        case "apply-mailbox":
        case "apply-mailbox-or-rebase":
            return "sidebar.gitOperationApplyMailbox";
        default:
            return "sidebar.gitOperationUnknown";
    }
}

/** The rows a virtualised list draws: those in view plus `overscan` above and below; before the
 * first measurement (height 0), the first `initial` rows. */
export function visibleRowRange(count: number, scrollTop: number, height: number, rowHeight = 22, overscan = 8, initial = 40): { start: number; end: number } {
    if (height <= 0) return { start: 0, end: Math.min(count, initial) };
    const first = Math.floor(scrollTop / rowHeight);
    const last = Math.ceil((scrollTop + height) / rowHeight);
    return { start: Math.max(0, first - overscan), end: Math.min(count, last + overscan) };
}

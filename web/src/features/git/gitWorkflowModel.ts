// Pure rules of the commit box's remote half: when the remote is ready, which action the primary
// button offers, how a workflow answer reads (success, a commit saved although the remote part
// failed, or a failure), and what the remote menu's dialogs start with.
import type { RemoteState } from "./gitRemoteStores";
import type { GitBranchInfo } from "./gitStatusModel";

export type WorkflowAction = "push" | "pull" | "sync" | "commit-and-push" | "commit-and-sync";
export type PrimaryAction = "commit" | "sync" | "push" | "pull" | "none";

export interface WorkflowResult {
    commitOid: string | null;
    success: boolean;
    failedStage: string | null;
    message: string;
}

/** No fetch pending, an upstream, the state's branch is the one shown, and HEAD is on a branch. */
export function remoteReady(state: RemoteState | null, branch: GitBranchInfo | null): boolean {
    return (
        state !== null &&
        branch !== null &&
        !state.requiresFetch &&
        state.upstream !== null &&
        !branch.isDetached &&
        state.branchName === branch.branchName
    );
}

export function primaryAction(hasChanges: boolean, ready: boolean, branch: GitBranchInfo | null): PrimaryAction {
    if (hasChanges) return "commit";
    if (!ready || branch === null) return "none";
    if (branch.ahead > 0 && branch.behind > 0) return "sync";
    if (branch.ahead > 0) return "push";
    if (branch.behind > 0) return "pull";
    return "none";
}

export function workflowOutcome(result: WorkflowResult): "success" | "partial" | "failed" {
    if (result.success) return "success";
    return result.commitOid ? "partial" : "failed";
}

export type RemoteDialogMode = "upstream" | "publish" | "add" | "manage";

export interface RemoteDialogFields {
    name: string;
    url: string;
    upstream: string;
}

/** The dialog's first values: the upstream without "refs/remotes/", "origin" for a new remote, origin (or the first) to manage. */
export function remoteDialogDefaults(mode: RemoteDialogMode, state: RemoteState | null): RemoteDialogFields {
    const remotes = state?.remotes ?? [];
    const origin = remotes.find((r) => r.name === "origin") ?? remotes[0];
    switch (mode) {
        case "upstream":
            return { name: "", url: "", upstream: state?.upstream?.replace(/^refs\/remotes\//, "") ?? state?.branches[0] ?? "" };
        case "add":
            return { name: remotes.some((r) => r.name === "origin") ? "" : "origin", url: "", upstream: "" };
        case "manage":
            return { name: origin?.name ?? "", url: origin?.url ?? "", upstream: "" };
        case "publish":
            return { name: origin?.name ?? "", url: "", upstream: "" };
    }
}

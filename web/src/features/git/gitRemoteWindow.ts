// The window's remote stores and its background fetch, bound to the current project, and the
// remote workflows the commit box and the remote section start (their toasts and refreshes).
import { useEffect, useSyncExternalStore } from "react";
import { Modal } from "antd";
import i18next from "i18next";
import { appStore } from "../../app/appStores";
import { showToast } from "../../toast/showToast";
import { gitCommands, gitErrorText } from "./gitCommands";
import { classifyGitFailure, FAILURE_KEYS } from "./gitRemoteModel";
import { GitAutoFetch, GitBranchStore, GitRemoteStore, type GitBusyLabel, type GitBranchEntry, type GitRemoteEntry } from "./gitRemoteStores";
import { gitRefresh } from "./gitWindow";
import { workflowOutcome, type WorkflowAction } from "./gitWorkflowModel";

export const gitRemoteStore = new GitRemoteStore();
export const gitBranchStore = new GitBranchStore();

export const GIT_GRAPH_REFRESH_EVENT = "mivora:git-graph-refresh";

export function requestGraphRefresh(projectPath: string): void {
    window.dispatchEvent(new CustomEvent(GIT_GRAPH_REFRESH_EVENT, { detail: { projectPath } }));
}

export function refreshRemoteState(projectPath: string) {
    return gitRemoteStore.refreshRemote(projectPath, gitCommands.remoteState);
}

export const gitAutoFetch = new GitAutoFetch({
    remoteStore: gitRemoteStore,
    isRepo: async (projectPath) => (await gitCommands.repoInfo(projectPath)).isRepo,
    remoteState: gitCommands.remoteState,
    fetch: gitCommands.fetch,
    settings: () => {
        const state = appStore.getState();
        return { enabled: state.gitAutoFetch, intervalMinutes: state.gitAutoFetchIntervalMinutes };
    },
    visible: () => document.visibilityState === "visible",
    now: () => Date.now(),
    fetched: (projectPath) => {
        gitRefresh.refreshNow();
        void refreshRemoteState(projectPath);
        requestGraphRefresh(projectPath);
    },
    setInterval: (callback, ms) => window.setInterval(callback, ms),
    clearInterval: (handle) => window.clearInterval(handle as number),
});

/** Runs the background fetch for the window's current project; one use per window. */
export function useGitAutoFetch(projectPath: string | null): void {
    useEffect(() => {
        void gitAutoFetch.setProject(projectPath);
        return () => void gitAutoFetch.setProject(null);
    }, [projectPath]);
}

export function useGitRemote(projectPath: string): GitRemoteEntry {
    return useSyncExternalStore(
        (listener) => gitRemoteStore.subscribe(listener),
        () => gitRemoteStore.get(projectPath),
    );
}

export function useGitBranches(projectPath: string): GitBranchEntry {
    return useSyncExternalStore(
        (listener) => gitBranchStore.subscribe(listener),
        () => gitBranchStore.get(projectPath),
    );
}

/**
 * Runs a write alone for its project under `label`, marked as a git operation; refused with
 * "sidebar.gitBusy" while the project is busy. The status refresh and the graph reload follow.
 */
export async function runGitWrite<T>(projectPath: string, work: () => Promise<T>, label: GitBusyLabel = "commit"): Promise<T | undefined> {
    if (gitRemoteStore.isBusy(projectPath)) {
        showToast.warning(i18next.t("sidebar.gitBusy"));
        return undefined;
    }
    try {
        return await gitRemoteStore.withBusy(projectPath, label, () => gitRefresh.operation(work));
    } finally {
        gitRefresh.refreshNow();
        requestGraphRefresh(projectPath);
    }
}

/** The text of a failed remote operation: a known kind's own text, else git's chosen lines. */
export function classifiedDetail(text: string): string {
    const { kind, detail } = classifyGitFailure(text);
    return kind === "generic" ? detail : i18next.t(FAILURE_KEYS[kind]);
}

const BUSY_OF: Record<WorkflowAction, GitBusyLabel> = {
    push: "push",
    pull: "pull",
    sync: "sync",
    "commit-and-push": "commit",
    "commit-and-sync": "commit",
};

/**
 * One remote workflow with its toasts. Resolves with whether the message field may be cleared:
 * after success, and after a partial result (the commit exists).
 */
export async function runGitWorkflow(
    projectPath: string,
    expectedBranch: string,
    action: WorkflowAction,
    message: string | null,
    files: string[],
): Promise<boolean> {
    const commitAction = action === "commit-and-push" || action === "commit-and-sync";
    let clear = false;
    try {
        const result = await runGitWrite(
            projectPath,
            () => gitCommands.runWorkflow({ projectPath, expectedBranch, action, message: commitAction ? message : null, files: commitAction ? files : [] }),
            BUSY_OF[action],
        );
        if (result === undefined) return false;
        const outcome = workflowOutcome(result);
        if (outcome === "success") {
            showToast.success(i18next.t(action === "pull" ? "sidebar.gitPullSuccess" : action === "push" || action === "commit-and-push" ? "sidebar.gitPushSuccess" : "sidebar.gitSyncSuccess"));
            clear = true;
        } else if (outcome === "partial") {
            showToast.warning(i18next.t("sidebar.gitCommitRemotePartial", { oid: result.commitOid!.slice(0, 8), detail: classifiedDetail(result.message) }));
            clear = true;
        } else {
            showToast.error(`${i18next.t("sidebar.remoteActions.failed")}: ${classifiedDetail(result.message)}`);
        }
    } catch (error) {
        showToast.error(i18next.t("sidebar.gitWorkflowUnknown", { detail: gitErrorText(error) }));
    }
    const refreshed = await refreshRemoteState(projectPath);
    if (refreshed === null && gitRemoteStore.get(projectPath).remote.error) {
        showToast.warning(i18next.t("sidebar.gitRefreshFailed", { detail: gitRemoteStore.get(projectPath).remote.error }));
    }
    return clear;
}

function confirmPullWithStash(): Promise<boolean> {
    return new Promise((resolve) =>
        Modal.confirm({ title: i18next.t("sidebar.gitPullWithStashTitle"), onOk: () => resolve(true), onCancel: () => resolve(false) }),
    );
}

/** Pull: with local changes the stash prompt and the safe pull, otherwise the pull workflow. */
export async function runGitPull(projectPath: string, expectedBranch: string, hasChanges: boolean): Promise<void> {
    if (!hasChanges) {
        await runGitWorkflow(projectPath, expectedBranch, "pull", null, []);
        return;
    }
    if (!(await confirmPullWithStash())) return;
    try {
        const result = await runGitWrite(projectPath, () => gitCommands.pullWithStash(projectPath), "pull");
        if (result !== undefined) {
            if (!result.success) showToast.error(`${i18next.t("sidebar.gitPullFailed")}: ${classifiedDetail(result.message)}`);
            else if (result.restoreStatus === "conflicts") showToast.warning(i18next.t("sidebar.gitPullRestoreConflicts"));
            else if (result.restoreStatus === "failed") showToast.warning(i18next.t("sidebar.gitPullRestoreFailed"));
            else if (result.stashOid) showToast.warning(i18next.t("sidebar.gitPullSuccessStashRetained"));
            else showToast.success(i18next.t("sidebar.gitPullWithStashSuccess"));
        }
    } catch (error) {
        showToast.error(`${i18next.t("sidebar.gitPullFailed")}: ${classifiedDetail(gitErrorText(error))}`);
    }
    void refreshRemoteState(projectPath);
}

// The git commands the panel and the diff tab call, typed.
import { invoke } from "../../bridge";
import type { GitFileStatus, GitRepoInfo } from "./gitStatusModel";
import type { GraphCommit } from "./gitRemoteModel";
import type { RemoteState } from "./gitRemoteStores";
import type { WorkflowAction, WorkflowResult } from "./gitWorkflowModel";

export interface GitDiffContentResult {
    filePath: string;
    originalContent: string;
    modifiedContent: string;
    isBinary: boolean;
    contentKind?: "text" | "binary" | "image";
    originalImage?: string;
    modifiedImage?: string;
    originalLabel: string;
    modifiedLabel: string;
}

export interface GitDiffHunk {
    oldStart: number;
    oldLines: number;
    newStart: number;
    newLines: number;
    header: string;
    lines: { origin: string; content: string }[];
}

export interface GitCommitResult {
    commitOid: string;
    message: string;
}

export interface GitRemoteResult {
    success: boolean;
    message: string;
}

export interface GitPullWithStashResult extends GitRemoteResult {
    restoreStatus: "notNeeded" | "restored" | "failed" | "conflicts";
    stashOid: string | null;
}

export interface GitBranchListItem {
    name: string;
    isCurrent: boolean;
    isRemote: boolean;
    upstream: string | null;
    ahead: number;
    behind: number;
}

export interface GitGraphCommitDetail {
    oid: string;
    body: string;
    changedFiles: number;
    insertions: number;
    deletions: number;
    files: { path: string; oldPath: string | null; status: string }[];
}

export const gitCommands = {
    repoInfo: (projectPath: string) => invoke<GitRepoInfo>("git_repo_info", { projectPath }),
    status: (projectPath: string) => invoke<GitFileStatus[]>("git_status", { projectPath }),
    init: (projectPath: string) => invoke<null>("git_init_repository", { projectPath }),
    stage: (projectPath: string, files: string[]) => invoke<null>("git_stage_files", { projectPath, files }),
    unstage: (projectPath: string, files: string[]) => invoke<null>("git_unstage_files", { projectPath, files }),
    discard: (projectPath: string, files: string[]) => invoke<null>("git_discard_changes", { projectPath, files }),
    ignore: (projectPath: string, filePath: string) => invoke<boolean>("git_add_to_gitignore", { projectPath, filePath }),
    commit: (projectPath: string, message: string, files: string[], amend: boolean) =>
        invoke<GitCommitResult>(amend ? "git_commit_amend" : "git_commit", { projectPath, message, files }),
    diffContent: (projectPath: string, filePath: string, oldFilePath: string | null, staged: boolean) =>
        invoke<GitDiffContentResult>("git_diff_content", { projectPath, filePath, oldFilePath, staged }),
    hunks: (projectPath: string, filePath: string, staged: boolean) =>
        invoke<{ filePath: string; hunks: GitDiffHunk[] }>("git_diff_hunks", { projectPath, filePath, staged }),
    applyHunk: (projectPath: string, filePath: string, hunkHeader: string, staged: boolean) =>
        invoke<null>(staged ? "git_unstage_hunk" : "git_stage_hunk", { projectPath, filePath, hunkHeader }),
    watchStart: (projectPath: string) => invoke<null>("git_watch_start", { projectPath }),
    watchStop: (projectPath: string) => invoke<null>("git_watch_stop", { projectPath }),
    fetch: (projectPath: string) => invoke<GitRemoteResult>("git_fetch", { projectPath }),
    pull: (projectPath: string) => invoke<GitRemoteResult>("git_pull", { projectPath }),
    push: (projectPath: string) => invoke<GitRemoteResult>("git_push", { projectPath }),
    pullWithStash: (projectPath: string) => invoke<GitPullWithStashResult>("git_pull_with_stash", { projectPath }),
    listBranches: (projectPath: string) => invoke<GitBranchListItem[]>("git_list_branches", { projectPath }),
    createBranch: (projectPath: string, name: string) => invoke<null>("git_create_branch", { projectPath, name }),
    switchBranch: (projectPath: string, name: string) => invoke<null>("git_switch_branch", { projectPath, name }),
    graphHistory: (projectPath: string, limit: number, cursor: string | null, filePath: string | null) =>
        invoke<GraphCommit[]>("git_graph_history", { projectPath, limit, cursor, filePath }),
    commitDetail: (projectPath: string, oid: string) => invoke<GitGraphCommitDetail>("git_graph_commit_detail", { projectPath, oid }),
    graphFileDiff: (projectPath: string, oid: string, filePath: string, oldFilePath: string | null) =>
        invoke<GitDiffContentResult>("git_graph_file_diff", { projectPath, oid, filePath, oldFilePath }),
    remoteState: (projectPath: string) => invoke<RemoteState>("git_remote_state", { projectPath }),
    runWorkflow: (args: { projectPath: string; expectedBranch: string; action: WorkflowAction; message: string | null; files: string[] }) =>
        invoke<WorkflowResult>("git_run_workflow", args),
    saveRemote: (projectPath: string, remoteName: string, remoteUrl: string, update: boolean) =>
        invoke<null>("git_save_remote", { projectPath, remoteName, remoteUrl, update }),
    setUpstream: (projectPath: string, branchName: string, upstream: string) => invoke<null>("git_set_upstream", { projectPath, branchName, upstream }),
    publishBranch: (projectPath: string, remoteName: string, branchName: string) =>
        invoke<GitRemoteResult>("git_publish_branch", { projectPath, remoteName, branchName }),
    deleteBranch: (projectPath: string, name: string, force: boolean) => invoke<null>("git_delete_branch", { projectPath, name, force }),
    mergeBranch: (projectPath: string, branchName: string) => invoke<GitRemoteResult>("git_merge_branch", { projectPath, branchName }),
    cloneRepository: (args: { remoteUrl: string; parentDirectory: string; directoryName: string; branch: string | null; shallow: boolean }) =>
        invoke<{ taskId: string; projectPath: string }>("git_clone_repository", args),
    cancelClone: (taskId: string) => invoke<null>("git_cancel_clone_task", { taskId }),
    reveal: (path: string) => invoke<null>("open_in_explorer", { path }),
};

export function gitErrorText(error: unknown): string {
    return typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);
}

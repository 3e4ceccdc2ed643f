// Opening a changed file's diff as a tab: the content is read first (only the latest open
// counts), a binary file that is no image opens nothing, and the tab keeps its source (path,
// side, old path) so that its view reads the content afresh.
import i18next from "i18next";
import { appStore } from "../../app/appStores";
import { showToast } from "../../toast/showToast";
import { diffTabId, openDiffTab, type DiffSource } from "../../workspace/workspace";
import { workspaceKeyOf } from "../../workspace/workspaceSlice";
import { gitCommands, gitErrorText } from "./gitCommands";
import type { GitFileStatus } from "./gitStatusModel";

let latestOpen = 0;

export function diffSourceOf(file: Pick<GitFileStatus, "staged">): DiffSource {
    return file.staged ? { kind: "staged" } : { kind: "worktree" };
}

export async function openGitDiff(projectPath: string, file: GitFileStatus, preview: boolean): Promise<void> {
    const ticket = ++latestOpen;
    try {
        const content = await gitCommands.diffContent(projectPath, file.path, file.oldPath, file.staged);
        if (ticket !== latestOpen) return;
        if (content.isBinary && content.contentKind !== "image") {
            showToast.info(i18next.t("sidebar.gitBinaryUnsupported"));
            return;
        }
    } catch (error) {
        if (ticket === latestOpen) showToast.error(i18next.t("sidebar.gitOpenDiffFailed", { error: gitErrorText(error) }));
        return;
    }
    const state = appStore.getState();
    const source = diffSourceOf(file);
    const id = diffTabId(source, file.path);
    const name = file.path.split("/").pop() ?? file.path;
    state.setDiffDocuments({ ...state.diffDocuments, [id]: { path: file.path, name, staged: file.staged, ...(file.oldPath ? { oldPath: file.oldPath } : {}) } });
    state.updateWorkspace(workspaceKeyOf(state), (workspace) => openDiffTab(workspace, file.path, source, Date.now(), preview));
}

/** A file of a commit as a diff tab: its version before the commit beside the one at it. */
export async function openCommitFileDiff(projectPath: string, oid: string, path: string, oldPath: string | null, preview: boolean): Promise<void> {
    const ticket = ++latestOpen;
    try {
        const content = await gitCommands.graphFileDiff(projectPath, oid, path, oldPath);
        if (ticket !== latestOpen) return;
        if (content.isBinary && content.contentKind !== "image") {
            showToast.info(i18next.t("sidebar.gitBinaryUnsupported"));
            return;
        }
    } catch (error) {
        if (ticket === latestOpen) showToast.error(i18next.t("sidebar.gitGraphFileDiffFailed", { error: gitErrorText(error) }));
        return;
    }
    const state = appStore.getState();
    const source: DiffSource = { kind: "commit", revision: oid };
    const id = diffTabId(source, path);
    const name = path.split("/").pop() ?? path;
    state.setDiffDocuments({ ...state.diffDocuments, [id]: { path, name, staged: false, revision: oid, ...(oldPath ? { oldPath } : {}) } });
    state.updateWorkspace(workspaceKeyOf(state), (workspace) => openDiffTab(workspace, path, source, Date.now(), preview, oid.slice(0, 7)));
}

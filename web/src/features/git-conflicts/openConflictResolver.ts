// Opens a conflicted file's resolver as a diff tab of the work tree.
import { appStore } from "../../app/appStores";
import { diffTabId, openDiffTab } from "../../workspace/workspace";
import { workspaceKeyOf } from "../../workspace/workspaceSlice";
import { conflictDrafts } from "./conflictDrafts";

export function openConflictResolver(projectPath: string, filePath: string): void {
    conflictDrafts.markResolverTab(projectPath, filePath);
    const state = appStore.getState();
    const source = { kind: "worktree" } as const;
    const id = diffTabId(source, filePath);
    const name = filePath.split("/").pop() ?? filePath;
    state.setDiffDocuments({ ...state.diffDocuments, [id]: { path: filePath, name, staged: false } });
    state.updateWorkspace(workspaceKeyOf(state), (workspace) => openDiffTab(workspace, filePath, source, Date.now(), false));
}

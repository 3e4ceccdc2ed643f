// The workspaces' part of the window's store: every project's workspace (and the launcher's, under
// "__launcher__"), each kept within the invariants, and the documents of the open file and diff
// tabs (never written to browser storage).
import { isRecord, type JsonRecord } from "../core/values";
import type { SliceCreator } from "../stores/slice";
import { emptyWorkspace, LAUNCHER_WORKSPACE_KEY, normalizeWorkspace, type FileDocument, type Workspace } from "./workspace";
import { parseStoredWorkspace } from "./workspaceShape";

export interface DiffDocument {
    path: string;
    name: string;
    staged: boolean;
    oldPath?: string;
    revision?: string;
}

export interface WorkspaceSlice {
    projectWorkspaces: Record<string, Workspace>;
    tabs: unknown[];
    panes: unknown[];
    /** The documents of the open file tabs, by path. */
    openDocuments: Record<string, FileDocument>;
    /** The diff tabs' sources, by tab id. */
    diffDocuments: Record<string, DiffDocument>;
    setWorkspace(key: string, workspace: Workspace): void;
    updateWorkspace(key: string, change: (workspace: Workspace) => Workspace): void;
    setOpenDocuments(documents: Record<string, FileDocument>): void;
    setDiffDocuments(documents: Record<string, DiffDocument>): void;
}

type WorkspaceWindowFields = Pick<WorkspaceSlice, "tabs" | "panes" | "openDocuments" | "diffDocuments">;

function workspaceWindowDefaults(): WorkspaceWindowFields {
    return { tabs: [], panes: [], openDocuments: {}, diffDocuments: {} };
}

export const createWorkspaceSlice: SliceCreator<WorkspaceSlice> = (set) => ({
    projectWorkspaces: {},
    ...workspaceWindowDefaults(),
    setWorkspace(key, workspace) {
        set((state) => ({ projectWorkspaces: { ...state.projectWorkspaces, [key]: normalizeWorkspace(workspace) } }));
    },
    updateWorkspace(key, change) {
        set((state) => {
            const before = state.projectWorkspaces[key] ?? emptyWorkspace();
            const after = change(before);
            if (after === before) return {};
            return { projectWorkspaces: { ...state.projectWorkspaces, [key]: normalizeWorkspace(after) } };
        });
    },
    setOpenDocuments(documents) {
        set({ openDocuments: documents });
    },
    setDiffDocuments(documents) {
        set({ diffDocuments: documents });
    },
});

/** The workspaces as browser storage held them, each repaired (a value that is not a workspace is
 * dropped); the documents start afresh. */
export function rehydrateWorkspaces(stored: JsonRecord): Pick<WorkspaceSlice, "projectWorkspaces"> & WorkspaceWindowFields {
    const projectWorkspaces: Record<string, Workspace> = {};
    if (isRecord(stored.projectWorkspaces)) {
        for (const [key, entry] of Object.entries(stored.projectWorkspaces)) {
            const workspace = parseStoredWorkspace(entry);
            if (workspace !== null) projectWorkspaces[key] = workspace;
        }
    }
    return { projectWorkspaces, ...workspaceWindowDefaults() };
}

/** The key of the workspace the window shows: its project's path, or "__launcher__". */
export function workspaceKeyOf(state: { currentProjectPath: string | null }): string {
    return state.currentProjectPath ?? LAUNCHER_WORKSPACE_KEY;
}

// One shared value, so that selectors of a missing workspace give the same object every time.
const NO_WORKSPACE: Workspace = emptyWorkspace();

export function currentWorkspace(state: Pick<WorkspaceSlice, "projectWorkspaces"> & { currentProjectPath: string | null }): Workspace {
    return state.projectWorkspaces[workspaceKeyOf(state)] ?? NO_WORKSPACE;
}

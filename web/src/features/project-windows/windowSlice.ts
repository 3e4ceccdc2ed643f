// The window's part of the window's store: which window this is and which project it shows. These
// fields are never written to browser storage: every window starts afresh.
import { lastPathSegment } from "../../core/paths";
import type { SliceCreator } from "../../stores/slice";

export interface WindowProject {
    path: string;
    name: string;
}

export interface WindowState {
    currentProjectPath: string | null;
    windowMode: "launcher" | "project";
    windowLabel: string;
    /** The window's context came from the application at least once. */
    windowContextReady: boolean;
    /** The project the application says this window shows. */
    windowProject: WindowProject | null;
    currentProject: WindowProject | null;
    unreadCount: number;
}

export interface WindowContextPatch {
    windowLabel?: string;
    windowMode?: "launcher" | "project";
    windowProject?: WindowProject | null;
    windowContextReady?: boolean;
}

export interface WindowSlice extends WindowState {
    /** Sets the window's current project (null: launcher mode); the name defaults to the path's
     * last segment. */
    setCurrentProject(path: string | null, name?: string): void;
    setWindowContextState(patch: WindowContextPatch): void;
    setUnreadCount(count: number): void;
}

export function windowStateDefaults(): WindowState {
    return {
        currentProjectPath: null,
        windowMode: "launcher",
        windowLabel: "main",
        windowContextReady: false,
        windowProject: null,
        currentProject: null,
        unreadCount: 0,
    };
}

export const createWindowSlice: SliceCreator<WindowSlice> = (set) => ({
    ...windowStateDefaults(),
    setCurrentProject(path, name) {
        if (path === null) {
            set({ currentProjectPath: null, currentProject: null });
            return;
        }
        set({ currentProjectPath: path, currentProject: { path, name: name ?? lastPathSegment(path) }, windowMode: "project" });
    },
    setWindowContextState(patch) {
        set(patch);
    },
    setUnreadCount(count) {
        set({ unreadCount: count });
    },
});

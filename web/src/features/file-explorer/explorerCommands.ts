// The project-file commands the explorer and the quick search call.
import { invoke } from "../../bridge";
import type { FileTreeEntry } from "./explorerModel";

export interface FileTreeListing {
    rootPath: string;
    directoryPath: string;
    entries: FileTreeEntry[];
}

export const explorerCommands = {
    list: (projectPath: string, directoryPath: string | null) => invoke<FileTreeListing>("list_project_directory", { projectPath, directoryPath }),
    search: (projectPath: string, query: string) => invoke<FileTreeEntry[]>("search_project_entries", { projectPath, query }),
    rename: (projectPath: string, path: string, newName: string) => invoke<string>("rename_project_entry", { projectPath, path, newName }),
    createFile: (projectPath: string, parentPath: string, name: string) => invoke<string>("create_project_file", { projectPath, parentPath, name }),
    createDirectory: (projectPath: string, parentPath: string, name: string) => invoke<string>("create_project_directory", { projectPath, parentPath, name }),
    remove: (projectPath: string, path: string) => invoke<null>("delete_project_entry", { projectPath, path }),
    copy: (projectPath: string, sourcePaths: string[], destinationDirectory: string) => invoke<string[]>("copy_project_entries", { projectPath, sourcePaths, destinationDirectory }),
    move: (projectPath: string, sourcePaths: string[], destinationDirectory: string) => invoke<string[]>("move_project_entries", { projectPath, sourcePaths, destinationDirectory }),
    copyExternal: (projectPath: string, sourcePaths: string[], destinationDirectory: string, newName: string | null) =>
        invoke<string[]>("copy_external_entry", { projectPath, sourcePaths, destinationDirectory, newName }),
    readClipboardFiles: () => invoke<string[]>("read_clipboard_file_paths"),
    /** One file chosen in the host's dialog, or null when the user cancelled. */
    chooseExternalFile: async (title: string) => {
        const chosen = await invoke<unknown>("plugin:dialog|open", { directory: false, title });
        return typeof chosen === "string" ? chosen : null;
    },
};

export type ExplorerCommands = typeof explorerCommands;

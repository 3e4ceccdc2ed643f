// The window's file documents: one registry, shared by every file view of the window. A save
// tells the git views to refresh the file.
import { fileCommands } from "./fileCommands";
import { FileDocumentRegistry } from "./fileDocument";

export const GIT_REFRESH_EVENT = "mivora:git-refresh";

export const fileDocuments = new FileDocumentRegistry(fileCommands, (projectPath, path) => {
    window.dispatchEvent(new CustomEvent(GIT_REFRESH_EVENT, { detail: { projectPath, path } }));
});

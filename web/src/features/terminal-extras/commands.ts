// The back-end commands of terminal links, previews and clipboard images. Each call names its
// command with a literal, so that the back end's tests can check the names the interface uses.
import { invoke } from "../../bridge";

export interface TerminalLinkTarget {
    path: string;
    kind: "file" | "directory";
    inProject: boolean;
    projectRelativePath?: string;
}

export interface TerminalLinkResolution {
    targets: TerminalLinkTarget[];
    truncated: boolean;
}

export function resolveTerminalLink(projectPath: string, workingDirectory: string, path: string): Promise<TerminalLinkResolution> {
    return invoke<TerminalLinkResolution>("resolve_terminal_link", { projectPath, workingDirectory, path });
}

export function readImagePreview(path: string): Promise<{ dataUrl: string }> {
    return invoke<{ dataUrl: string }>("read_image_preview", { path });
}

export function saveTerminalClipboardImage(sessionId: string, dataBase64: string, mimeType: string): Promise<{ path: string; referenceId: string }> {
    return invoke<{ path: string; referenceId: string }>("save_terminal_clipboard_image", { sessionId, dataBase64, mimeType });
}

export function retainClipboardImage(sessionId: string, referenceId: string): Promise<void> {
    return invoke<void>("retain_clipboard_image", { sessionId, referenceId });
}

export function syncClipboardSessions(present: string[], removed: string[]): Promise<void> {
    return invoke<void>("sync_clipboard_sessions", { present, removed });
}

export function openInAssociatedApplication(path: string): Promise<void> {
    return invoke<void>("open_in_associated_application", { path });
}

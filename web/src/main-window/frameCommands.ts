// Wrappers of the application commands the main window's frame calls (besides the window context
// and workspace recovery, which have files of their own).
import { invoke } from "../shell";

export interface BackgroundSettings {
    runInBackground: boolean;
    askBeforeClose: boolean;
}

export function parseBackgroundSettings(value: unknown): BackgroundSettings | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    return {
        runInBackground: typeof raw.runInBackground === "boolean" ? raw.runInBackground : false,
        askBeforeClose: typeof raw.askBeforeClose === "boolean" ? raw.askBeforeClose : true,
    };
}

export type CloseBehaviour = "ask" | "background" | "close";

export function closeBehaviourOf(settings: BackgroundSettings): CloseBehaviour {
    if (settings.askBeforeClose) return "ask";
    return settings.runInBackground ? "background" : "close";
}

export function getBackgroundSettings(): Promise<unknown> {
    return invoke<unknown>("get_background_settings", {});
}

export function setBackgroundSettings(settings: BackgroundSettings): Promise<unknown> {
    return invoke<unknown>("set_background_settings", { settings });
}

export function completeWorkspaceClose(background: boolean): Promise<unknown> {
    return invoke<unknown>("complete_workspace_close", { background });
}

export function exitBackgroundApplication(): Promise<unknown> {
    return invoke<unknown>("exit_background_application", {});
}

export function acknowledgeWorkspaceExit(nonce: string, ready: boolean): Promise<unknown> {
    return invoke<unknown>("acknowledge_workspace_exit", { nonce, ready });
}

export function getExistingProjectPaths(paths: string[]): Promise<string[]> {
    return invoke<string[]>("get_existing_project_paths", { paths });
}

export interface OpenProjectWindowContext {
    windowLabel: string;
    mode: string;
    projectPath: string | null;
    projectName: string | null;
}

export function listOpenProjectWindows(): Promise<OpenProjectWindowContext[]> {
    return invoke<OpenProjectWindowContext[]>("list_open_project_windows", {});
}

export function openInExplorer(path: string): Promise<unknown> {
    return invoke<unknown>("open_in_explorer", { path });
}

export { errorText } from "../ipc/errors";

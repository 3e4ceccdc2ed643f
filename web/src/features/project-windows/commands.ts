// Wrappers of the application's project-window commands: which project this window shows, opening
// a project, and the project windows that are open.
import { invoke } from "../../bridge";
import type { OpenDisposition, WindowProjectContext } from "./windowContext";

export function getWindowProjectContext(): Promise<unknown> {
    return invoke<unknown>("get_window_project_context", {});
}

export function openProjectWindow(path: string, disposition: OpenDisposition): Promise<unknown> {
    return invoke<unknown>("open_project_window", { path, disposition });
}

export function listOpenProjectWindows(): Promise<WindowProjectContext[]> {
    return invoke<WindowProjectContext[]>("list_open_project_windows", {});
}

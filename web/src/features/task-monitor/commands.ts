// The application's command that brings a project's window forward (and, given a session id, asks
// it to show that session).
import { invoke } from "../../bridge";

/** False when no window shows the project. */
export function focusProjectWindow(projectPath: string, sessionId: string): Promise<boolean> {
    return invoke<boolean>("focus_project_window", { projectPath, sessionId });
}

// Wrappers of the application's terminal-recovery commands: the last checkpointed screen of each
// session, stored per project.
import { invoke } from "../shell";
import { checkTerminalSnapshot, type TerminalScreenSnapshot } from "./terminalSnapshot";

export function saveTerminalRecovery(projectPath: string, sessionId: string, snapshot: TerminalScreenSnapshot): Promise<unknown> {
    return invoke<unknown>("save_terminal_recovery", { projectPath, sessionId, snapshot });
}

/** The saved screen, or null when the session has none. A stored screen that does not pass the
 * snapshot rules is refused with the rule's text. */
export async function readTerminalRecovery(projectPath: string, sessionId: string): Promise<TerminalScreenSnapshot | null> {
    const value = await invoke<unknown>("read_terminal_recovery", { projectPath, sessionId });
    if (value === null || value === undefined) return null;
    const checked = checkTerminalSnapshot(value);
    if (!checked.ok) throw new Error(checked.error);
    return checked.snapshot;
}

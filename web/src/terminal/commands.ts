// Wrappers of the application's terminal commands, and of the terminal-recovery commands that
// keep the last checkpointed screen of each session per project. Each call names its command with
// a literal so that the back end's tests can check every name against its command table.
// Arguments the interface has no value for are sent as null, never left out.
import { invoke } from "../bridge";
import { checkTerminalSnapshot, type TerminalScreenSnapshot } from "./terminalSnapshot";

export interface RuntimeTerminalMetadata {
    label: string;
    kind: "agent" | "terminal" | "runner";
}

export interface SpawnPtyArgs {
    sessionId: string;
    path: string;
    resume: boolean | null;
    skipPermissions: boolean | null;
    startupCommand: string | null;
    initialPrompt: string | null;
    shellType: string | null;
    claudeEffort: string | null;
    agentId: string | null;
    workingDirectory: string | null;
    runtimeMetadata: RuntimeTerminalMetadata | null;
}

/** The application's view of a session's grid and the process instance it belongs to. */
export interface PtyGridSize {
    rows: number;
    cols: number;
    instanceId: number;
}

export function spawnPty(args: SpawnPtyArgs): Promise<unknown> {
    return invoke<unknown>("spawn_pty", args);
}

export function ptyInput(sessionId: string, data: string): Promise<unknown> {
    return invoke<unknown>("pty_input", { sessionId, data });
}

export function ptyResize(sessionId: string, rows: number, cols: number, expectedInstanceId: number | null): Promise<unknown> {
    return invoke<unknown>("pty_resize", { sessionId, rows, cols, expectedInstanceId });
}

export function ptyGetSize(sessionId: string): Promise<PtyGridSize | null> {
    return invoke<PtyGridSize | null>("pty_get_size", { sessionId });
}

export function closePty(sessionId: string): Promise<unknown> {
    return invoke<unknown>("close_pty", { sessionId });
}

export function cleanupSessionProcess(sessionId: string): Promise<unknown> {
    return invoke<unknown>("cleanup_session_process", { sessionId });
}

export function ptyOutputSubscribe(subscriptionId: string): Promise<unknown> {
    return invoke<unknown>("pty_output_subscribe", { subscriptionId });
}

export function ptyOutputUnsubscribe(subscriptionId: string): Promise<unknown> {
    return invoke<unknown>("pty_output_unsubscribe", { subscriptionId });
}

export function ptyOutputAck(subscriptionId: string, deliveryId: number): Promise<unknown> {
    return invoke<unknown>("pty_output_ack", { subscriptionId, deliveryId });
}

/** The answer of infer_agent_interrupt: the session's new status revision and its time. */
export interface AgentInterruptResult {
    revision: number;
    createdAt: number;
}

/** Asks the application whether the user's interrupt ended the agent's turn. Resolves with the new
 * revision, or null when the application saw no running turn at that revision. */
export function inferAgentInterrupt(sessionId: string, baselineRevision: number | null): Promise<AgentInterruptResult | null> {
    return invoke<AgentInterruptResult | null>("infer_agent_interrupt", { sessionId, baselineRevision });
}

/** Asks the application whether the user answered the prompt the agent waits on (`expectedEventType`
 * "permission_request" or "waiting_input"). Resolves with the new revision, or null. */
export function inferAgentUserResponse(sessionId: string, baselineRevision: number, expectedEventType: string): Promise<number | null> {
    return invoke<number | null>("infer_agent_user_response", { sessionId, baselineRevision, expectedEventType });
}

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

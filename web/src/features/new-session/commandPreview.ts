// The command line a new agent session runs, as the dialog shows it after "$ ": built from the very
// spawn_pty arguments the session launcher sends, so that the preview cannot drift from the launch.
import type { AgentPermissionDefaults } from "../../agents/agentPermissions";
import type { AgentId } from "../../agents/agentProfiles";
import type { SpawnPtyArgs } from "../../terminal/commands";
import { newSessionSpawnArgs, quoteShellWord, withInitialPrompt } from "../../terminal/launchCommand";

// The words of the line the application builds itself (Claude Code's): the application's own table
// holds the same words.
const APPLICATION_LINE = {
    program: "claude",
    skipPermissions: "--dangerously-skip-permissions",
    effort: "--effort",
    newSession: "--session-id",
    resume: "--resume",
} as const;

/** The line spawn_pty types into the new shell for these arguments: the startup command as sent,
 * or, without one, the line the application builds from the skip-permissions and effort
 * arguments and the session id. */
export function spawnedCommandLine(args: SpawnPtyArgs): string {
    if (args.startupCommand !== null) return args.startupCommand;
    const words: string[] = [APPLICATION_LINE.program];
    if (args.skipPermissions === true) words.push(APPLICATION_LINE.skipPermissions);
    if (args.claudeEffort !== null && args.claudeEffort.trim() !== "") words.push(APPLICATION_LINE.effort, args.claudeEffort);
    words.push(args.resume === true ? APPLICATION_LINE.resume : APPLICATION_LINE.newSession, args.sessionId);
    const line = words.map(quoteShellWord).join(" ");
    return args.initialPrompt !== null && args.initialPrompt.trim() !== "" ? withInitialPrompt(line) : line;
}

export interface PreviewRequest {
    sessionId: string;
    projectPath: string;
    name: string;
    agentId: AgentId;
    permissions: AgentPermissionDefaults;
}

/** The preview of a new session with these options; null when no line can be built. */
export function commandPreview(request: PreviewRequest): string | null {
    const built = newSessionSpawnArgs(request);
    return built.ok ? spawnedCommandLine(built.args) : null;
}

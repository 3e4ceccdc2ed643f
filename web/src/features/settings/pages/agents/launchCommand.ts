// The command line an agent is launched with under the current permission defaults, as the page
// offers it to copy.
import type { AgentPermissionDefaults } from "../../../../agents/agentPermissions";
import { agentProfile, type AgentId } from "../../../../agents/agentProfiles";
import { agentCommandLine, quoteShellWord } from "../../../../terminal/launchCommand";

export function launchCommandFor(agentId: AgentId, permissions: AgentPermissionDefaults): string {
    const built = agentCommandLine({ agentId, sessionId: "", permissions, resume: null, hasInitialPrompt: false });
    if (built.ok && built.line !== null) return built.line;
    // Claude's line is the application's own: its program with the launch options.
    const words = [agentProfile(agentId).program];
    if (agentId === "claude") {
        if (permissions.claude.skipPermissions) words.push("--dangerously-skip-permissions");
        if (permissions.claude.effort !== "inherit") words.push("--effort", permissions.claude.effort);
    }
    return words.map(quoteShellWord).join(" ");
}

/** Puts `text` on the clipboard; the caller shows the failure. Nothing is ever run. */
export async function copyToClipboard(text: string): Promise<void> {
    if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
}

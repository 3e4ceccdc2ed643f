// What the view infers about its agent from the screen and the keys (interrupts, answers to
// prompts); see `AgentScreenInference`. The screen reports and the input feed it.
import type { RefObject } from "react";
import { AgentScreenInference } from "./agentScreenInference";
import { inferAgentInterrupt, inferAgentUserResponse } from "./commands";
import { useTerminalPart, type TerminalMount, type TerminalMountHandle } from "./terminalMount";

/** The last `count` lines of the emulator's screen, top to bottom. */
function screenTail(mount: TerminalMount, count: number): string[] {
    const { term } = mount;
    const buffer = term.buffer.active;
    const lines: string[] = [];
    const end = buffer.baseY + term.rows;
    for (let y = Math.max(0, end - count); y < end; y++) lines.push(buffer.getLine(y)?.translateToString(true) ?? "");
    return lines;
}

export function useTerminalInference(mount: TerminalMountHandle): RefObject<AgentScreenInference | null> {
    return useTerminalPart(mount, (current) => {
        const inference = new AgentScreenInference({
            sessionId: current.sessionId,
            session: () => current.session(),
            screenTail: (count) => screenTail(current, count),
            title: () => current.title,
            inferInterrupt: inferAgentInterrupt,
            inferUserResponse: inferAgentUserResponse,
            onSessionPatch: (patch) => current.patchSession(patch),
            logger: console,
        });
        current.onDispose(() => inference.dispose());
        return inference;
    });
}

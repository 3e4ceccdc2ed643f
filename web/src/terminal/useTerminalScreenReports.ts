// What the screen tells about the program: a plain shell's command marks (OSC 133) become session
// events, the agent's program status (OSC 7501) and the title feed the inference, and an agent with
// a stable cursor has its cursor-shape requests honoured without blinking.
import type { RefObject } from "react";
import { emit } from "../bridge";
import type { AgentScreenInference } from "./agentScreenInference";
import type { TerminalInputQueue } from "./inputQueue";
import { cursorStyleFor } from "./pointerReports";
import { PROGRAM_STATUS_OSC, ProgramStatusTracker } from "./programStatus";
import { isPlainShell } from "./shells";
import { SHELL_INTEGRATION_OSC, ShellIntegration } from "./shellIntegration";
import { stableCursorOf, useTerminalPart, type TerminalMount, type TerminalMountHandle } from "./terminalMount";

/** The command marks of a plain shell's session, made once the session is known to be one. */
function shellIntegrationOf(current: TerminalMount): () => ShellIntegration | null {
    let integration: ShellIntegration | null = null;
    current.onDispose(() => integration?.dispose());
    return () => {
        if (integration !== null) return integration;
        const session = current.session();
        if (session === undefined || !isPlainShell(session.agentId)) return null;
        integration = new ShellIntegration({
            sessionId: current.sessionId,
            projectPath: current.props.projectPath,
            sessionName: () => current.session()?.name ?? "",
            emitEvent: (event) => void emit("session-event", event).catch((error: unknown) => console.warn("Could not emit the command event:", error)),
        });
        return integration;
    };
}

export function useTerminalScreenReports(
    mount: TerminalMountHandle,
    inference: RefObject<AgentScreenInference | null>,
    input: RefObject<TerminalInputQueue | null>,
): void {
    useTerminalPart(mount, (current) => {
        const { term } = current;
        const screenInference = inference.current;
        const queue = input.current;
        const programStatus = new ProgramStatusTracker({
            agentId: () => current.session()?.agentId,
            reply: (data) => void queue?.enqueue(data),
            onReport: (status) => screenInference?.noteProgramStatus(status),
        });
        const integrationFor = shellIntegrationOf(current);
        integrationFor();
        const handlers = [
            term.parser.registerOscHandler(SHELL_INTEGRATION_OSC, (data) => {
                integrationFor()?.handle(data);
                return true;
            }),
            term.parser.registerOscHandler(PROGRAM_STATUS_OSC, (data) => programStatus.handle(data)),
            term.parser.registerCsiHandler({ intermediates: " ", final: "q" }, (params) => {
                if (!stableCursorOf(current.props)) return false;
                const first = params[0];
                const style = cursorStyleFor(typeof first === "number" ? first : 0);
                if (style === null) return false;
                term.options.cursorStyle = style;
                term.options.cursorBlink = false;
                return true;
            }),
        ];
        current.onDispose(() => handlers.forEach((handler) => handler.dispose()));
        const titleSubscription = term.onTitleChange((next) => {
            current.title = next;
            screenInference?.noteTitle(next);
        });
        current.onDispose(() => titleSubscription.dispose());
    });
}

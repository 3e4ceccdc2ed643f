// The view's output connection: a restored shell first shows its saved screen (output waits at the
// closed gate meanwhile), then the view takes its session's output from the window's output
// channel and tells the rest of the window it is ready; the end of the process writes the exit line
// and shows the exit bar.
import type { RefObject } from "react";
import { i18next } from "../i18n";
import { ClaudeScreenReader } from "./claudeScreenReading";
import { noop } from "./outputStage";
import { ptyOutputChannel } from "./ptyOutputChannel";
import { useTerminalPart, type TerminalMountHandle } from "./terminalMount";
import { restoreShellHistory } from "./terminalSnapshot";
import type { TerminalOutputStages } from "./useTerminalOutputStages";
import type { TerminalResize } from "./useTerminalResize";
import { markTerminalViewGone, markTerminalViewReady } from "./viewReadiness";

/** The text the end of the process is shown with. */
export function exitText(code: number | null): string {
    return code === null ? i18next.t("terminal.processExited") : i18next.t("terminal.processExitedWithCode", { code });
}

export function useTerminalOutput(
    mount: TerminalMountHandle,
    stages: RefObject<TerminalOutputStages | null>,
    resize: RefObject<TerminalResize | null>,
    onExit: (code: number | null) => void,
): void {
    useTerminalPart(mount, (current) => {
        const { term, sessionId } = current;
        const output = stages.current;
        const size = resize.current;
        if (output === null) return;
        const { gate, composition, batcher } = output;

        const restoreAbort = new AbortController();
        if (current.restoring) {
            void restoreShellHistory(term, current.initial.projectPath, sessionId, restoreAbort.signal).finally(() => {
                current.restoring = false;
                if (current.disposed) return;
                size?.refit();
                gate.open();
            });
        }

        // Claude's model, mode and silent flag are read from its output as it arrives.
        let claudeScreen: ClaudeScreenReader | null = null;
        const readClaudeScreen = (data: string) => {
            const session = current.session();
            if (session?.agentId !== "claude") return;
            claudeScreen ??= new ClaudeScreenReader(session);
            const patch = claudeScreen.read(data);
            if (patch !== null) current.patchSession(patch);
        };

        let removeListener: (() => void) | null = null;
        let markedReady = false;
        current.onDispose(() => {
            if (markedReady) markTerminalViewGone(sessionId);
            restoreAbort.abort();
            removeListener?.();
        });
        ptyOutputChannel()
            .listen(sessionId, {
                output: (data, parsed) => {
                    if (current.disposed) {
                        parsed();
                        return;
                    }
                    readClaudeScreen(data);
                    output.deliver(data, parsed);
                },
                exit: (code) => {
                    if (current.disposed) return;
                    // What the stages hold belongs before the exit line.
                    output.filter?.flush();
                    composition.flush();
                    batcher.flush();
                    gate.write(`\r\n\x1b[33m[${exitText(code)}]\x1b[0m\r\n`, noop);
                    batcher.flush();
                    onExit(code);
                },
            })
            .then(
                (remove) => {
                    if (current.disposed) {
                        remove();
                        return;
                    }
                    removeListener = remove;
                    markedReady = true;
                    markTerminalViewReady(sessionId);
                },
                (error: unknown) => console.error("Could not connect the terminal output:", error),
            );
    });
}

// The view's input: the user's keys and pastes go through one serial queue to the process (see
// `TerminalInputQueue`), the typed line is followed for prompt history, and the context menu, the
// clearInput shortcut, the clipboard keys, voice pastes and wheel reports act on the emulator.
import type { MutableRefObject, RefObject } from "react";
import { i18next } from "../i18n";
import { agentProfileOf } from "../agents/agentProfiles";
import { showToast } from "../toast/showToast";
import type { AgentScreenInference } from "./agentScreenInference";
import { registerClearInputTarget } from "./clearInputShortcut";
import { ptyInput } from "./commands";
import { inputErrorTextKey, TerminalInputQueue } from "./inputQueue";
import { WheelLines, wheelButtonReports } from "./pointerReports";
import { useTerminalPart, type TerminalMountHandle } from "./terminalMount";
import { createTerminalKeyHandler } from "./terminalKeys";
import type { TerminalOutputStages } from "./useTerminalOutputStages";
import { TypedLineTracker } from "./typedLine";
import { installVoicePasteHook } from "./voicePaste";
import { installTerminalExtras, readClipboardForPaste } from "../features/terminal-extras/terminalExtras";

/** Focus reports the emulator sends right after the view focused itself are not the user's. */
const FOCUS_REPORT_QUIET_MS = 300;
const FOCUS_REPORTS = new Set(["\x1b[I", "\x1b[O"]);

/** What the context menu's entries do, by entry key. */
export type TerminalMenuActions = Record<string, () => void>;

export function useTerminalInput(
    mount: TerminalMountHandle,
    inference: RefObject<AgentScreenInference | null>,
    stages: RefObject<TerminalOutputStages | null>,
    menuActions: MutableRefObject<TerminalMenuActions>,
): RefObject<TerminalInputQueue | null> {
    return useTerminalPart(mount, (current) => {
        const { term, sessionId, container } = current;
        const screenInference = inference.current;
        const batcher = stages.current?.batcher;
        const queue = new TerminalInputQueue({
            send: (data) => ptyInput(sessionId, data),
            onError: (error) => {
                const key = inputErrorTextKey(error);
                if (key === null) {
                    console.warn("Terminal input failed:", error);
                    return;
                }
                showToast.error({ content: i18next.t(key), key: `terminal-input:${sessionId}:${key}` });
            },
        });
        current.onDispose(() => queue.dispose());
        // Links, previews, screenshot pastes and drops.
        const extras = installTerminalExtras(current, queue);
        // A clipboard read for a paste: a screenshot goes to the agent as a file reference (and no
        // text is pasted), anything else is text.
        const clipboardText = (clipboard: Clipboard): Promise<string> =>
            readClipboardForPaste(clipboard).then(async (content) => {
                if (content.kind === "text") return content.text;
                await extras.pasteImage(content.blob, content.type).catch((error: unknown) => extras.reportPasteFailure(error));
                return "";
            });
        const typed = new TypedLineTracker();

        const send = (data: string) => {
            const committed = typed.input(data);
            screenInference?.noteInput(data);
            batcher?.noteInput();
            for (const line of committed) current.props.onPromptCommitted?.(line);
            void queue.enqueue(data).then((written) => {
                if (current.disposed) return;
                if (written) screenInference?.inputSent(data);
                else if (committed.length > 0) current.patchSession({ status: "error" });
            });
        };
        const inputSubscription = term.onData((data) => {
            if (!current.acceptsInput()) return;
            if (FOCUS_REPORTS.has(data) && Date.now() - current.view.focusedAt.current < FOCUS_REPORT_QUIET_MS) return;
            send(data);
        });
        current.onDispose(() => inputSubscription.dispose());

        const clearInput = () => {
            if (!current.acceptsInput()) return;
            const characters = [...typed.text].length;
            typed.clear();
            void queue.enqueue(characters > 0 ? "\x7f".repeat(characters) : "\x15");
        };
        current.onDispose(registerClearInputTarget(container, clearInput));
        const pasteFromClipboard = () => {
            if (!current.acceptsInput()) {
                extras.reportPasteFailure(new Error("terminal.sessionDisconnected"));
                return;
            }
            if (typeof navigator === "undefined" || !navigator.clipboard) return;
            clipboardText(navigator.clipboard).then(
                (data) => {
                    if (data.length > 0 && current.acceptsInput() && !current.disposed) term.paste(data);
                },
                (error: unknown) => console.warn("Could not read the clipboard:", error),
            );
        };
        menuActions.current = {
            copy: () => {
                if (!term.hasSelection() || typeof navigator === "undefined" || !navigator.clipboard) return;
                navigator.clipboard.writeText(term.getSelection()).catch((error: unknown) => console.warn("Could not copy the terminal selection:", error));
            },
            paste: pasteFromClipboard,
            selectAll: () => term.selectAll(),
            clearInput,
            viewHistory: () => current.props.onViewHistory?.(),
        };
        current.onDispose(() => {
            menuActions.current = {};
        });

        term.attachCustomKeyEventHandler(
            createTerminalKeyHandler({
                target: {
                    hasSelection: () => term.hasSelection(),
                    getSelection: () => term.getSelection(),
                    clearSelection: () => term.clearSelection(),
                    paste: (data) => term.paste(data),
                },
                clipboard: () => {
                    if (typeof navigator === "undefined" || !navigator.clipboard) return undefined;
                    const clipboard = navigator.clipboard;
                    return { readText: () => clipboardText(clipboard), writeText: (text: string) => clipboard.writeText(text) };
                },
                inputEnabled: () => current.acceptsInput() && !current.disposed,
            }),
        );

        const textarea = term.textarea;
        if (textarea) {
            current.onDispose(
                installVoicePasteHook(textarea, {
                    canPaste: () => !current.disposed && !current.restoring && current.acceptsInput() && term.options.disableStdin !== true,
                    bracketedPaste: () => term.modes.bracketedPasteMode,
                    paste: (data) => term.paste(data),
                }),
            );
        }

        // An agent that draws its own scrolling on the alternate screen but asks for no mouse
        // reports (Pi) is sent the wheel as wheel-button reports.
        const wheelLines = new WheelLines();
        term.attachCustomWheelEventHandler((event) => {
            if (agentProfileOf(current.session()?.agentId)?.quirks.wheelAsButtonReports !== true || !current.acceptsInput()) return true;
            if (term.buffer.active.type !== "alternate" || term.modes.mouseTrackingMode !== "none") return true;
            const screen = term.element ?? container;
            const rect = screen.getBoundingClientRect();
            const geometry = { cols: term.cols, rows: term.rows, left: rect.left, top: rect.top, width: rect.width, height: rect.height };
            const reports = wheelButtonReports(wheelLines.take(event, geometry), event, geometry);
            if (reports !== "") void queue.enqueue(reports);
            event.preventDefault();
            return false;
        });

        return queue;
    });
}

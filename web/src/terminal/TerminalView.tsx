// The terminal inside a session tab: an xterm.js emulator connected to one pseudo-console session.
// Output arrives through the window's output bridge, passes the composition guard, the
// synchronised-output batcher and the pressure monitor, and is acknowledged once parsed; input goes
// through one serial queue; the grid is kept in step with the view's box; the end of the process
// shows an exit bar. The view also follows what the screen tells about the program: shell command
// completion (OSC 133), program status (OSC 7501), interrupts and answers to prompts. The process
// outlives the view: unmounting only disconnects it.
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { Dropdown, type MenuProps } from "antd";
import { useEffect, useRef, useState } from "react";
import { appStore } from "../app/appStores";
import { i18next } from "../i18n";
import { emit, listen } from "../shell";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import type { TerminalRenderer } from "../settings/settingsTypes";
import { showToast } from "../toast/showToast";
import { AgentScreenInference } from "./agentScreenInference";
import { registerTerminalCheckpoint } from "./checkpoints";
import { registerClearInputTarget } from "./clearInputShortcut";
import { CompositionGuard } from "./compositionGuard";
import { inputErrorTextKey, TerminalInputQueue } from "./inputQueue";
import { isPlainShell } from "./launchCommand";
import { OutputPressureMonitor } from "./outputPressure";
import { OutputGate, noop, type OutputWrite } from "./outputStage";
import { cursorStyleFor, WheelLines, wheelButtonReports } from "./pointerReports";
import { PROGRAM_STATUS_OSC, ProgramStatusTracker } from "./programStatus";
import { ptyOutputBridge } from "./ptyOutputBridge";
import { ResizeReconciler } from "./resizeReconciler";
import { SHELL_INTEGRATION_OSC, ShellIntegration } from "./shellIntegration";
import { SyncOutputBatcher } from "./syncOutputBatcher";
import { inferAgentInterrupt, inferAgentUserResponse, ptyGetSize, ptyInput, ptyResize } from "./terminalCommands";
import { restoreShellHistory } from "./terminalSnapshot";
import { createTerminalKeyHandler } from "./terminalKeys";
import { TypedLineTracker } from "./typedLine";
import { markTerminalViewGone, markTerminalViewReady } from "./viewReadiness";
import { installVoicePasteHook } from "./voicePaste";
import { webglPool } from "./webglPool";
import "./terminalView.css";

/** Focus reports the emulator sends right after the view focused itself are not the user's. */
const FOCUS_REPORT_QUIET_MS = 300;
const FOCUS_REPORTS = new Set(["\x1b[I", "\x1b[O"]);

function text(key: string, options: Record<string, unknown> = {}): string {
    return i18next.t(key, options);
}

export function exitText(code: number | null): string {
    return code === null ? text("terminal.processExited") : text("terminal.processExitedWithCode", { code });
}

/** The session statuses in which the process takes input. */
function acceptsInput(props: Pick<TerminalViewProps, "active" | "session">): boolean {
    if (!props.active) return false;
    const session = props.session;
    return session === undefined || (session.isActive !== false && session.status !== "starting");
}

export interface TerminalViewProps {
    sessionId: string;
    projectPath: string;
    /** The session is active and not starting: input is accepted and the grid is reconciled. */
    active: boolean;
    /** The view's tab is the window's focused tab: the emulator takes the keyboard once it
     * accepts input (a new session becomes active only after its process started). */
    focused?: boolean;
    /** The session record (agent, status and revision) the view follows. */
    session?: WorkspaceSession;
    /** Show the saved screen of a restored plain shell before its new output. */
    restoreShellHistory?: boolean;
    /** The agent needs a stable cursor (Codex): no blinking, cursor shape requests honoured. */
    stableCursor?: boolean;
    fontSize?: number;
    fontFamily?: string;
    scrollback?: number;
    cursorBlink?: boolean;
    theme?: ITheme;
    minimumContrastRatio?: number;
    renderer?: TerminalRenderer;
    onExit?(code: number | null): void;
    onRestart?(): void;
    onClose?(): void;
    /** Status changes the view infers from the screen and the keys. */
    onSessionPatch?(patch: Partial<WorkspaceSession>): void;
    /** Enter committed the typed line (possibly empty). */
    onPromptCommitted?(line: string): void;
    onViewHistory?(): void;
}

function stableCursorOf(props: TerminalViewProps): boolean {
    return props.stableCursor ?? props.session?.agentId === "codex";
}

export function TerminalView(props: TerminalViewProps) {
    const { sessionId } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const latest = useRef(props);
    latest.current = props;
    const inputRef = useRef(acceptsInput(props));
    const focusedAtRef = useRef(0);
    inputRef.current = acceptsInput(props);
    const reconcilerRef = useRef<ResizeReconciler | null>(null);
    const termRef = useRef<Terminal | null>(null);
    const [exit, setExit] = useState<{ code: number | null } | null>(null);
    const menuActions = useRef<Record<string, () => void>>({});

    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        const settings = appStore.getState();
        const initial = latest.current;
        const stableCursor = stableCursorOf(initial);
        const term = new Terminal({
            allowProposedApi: true,
            fontSize: initial.fontSize ?? settings.terminalFontSize ?? 14,
            fontFamily: initial.fontFamily ?? "monospace",
            scrollback: initial.scrollback ?? settings.terminalScrollback ?? 5000,
            cursorBlink: stableCursor ? false : (initial.cursorBlink ?? settings.terminalCursorBlink ?? false),
            minimumContrastRatio: initial.minimumContrastRatio ?? 4.5,
            ...(initial.theme ? { theme: initial.theme } : {}),
            disableStdin: !inputRef.current,
        });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.loadAddon(new Unicode11Addon());
        term.unicode.activeVersion = "11";
        term.open(container);

        let disposed = false;
        let restoring = initial.restoreShellHistory === true;
        let title = "";
        const cleanups: Array<() => void> = [];
        const sessionOf = () => latest.current.session;
        const visible = () => container.offsetWidth > 0 && container.offsetHeight > 0;
        const patchSession = (patch: Partial<WorkspaceSession>) => latest.current.onSessionPatch?.(patch);

        // ---- input ----------------------------------------------------------------------------
        const queue = new TerminalInputQueue({
            send: (data) => ptyInput(sessionId, data),
            onError: (error) => {
                const key = inputErrorTextKey(error);
                if (key === null) {
                    console.warn("Terminal input failed:", error);
                    return;
                }
                showToast.error({ content: text(key), key: `terminal-input:${sessionId}:${key}` });
            },
        });
        const typed = new TypedLineTracker();

        const screenTail = (count: number): string[] => {
            const buffer = term.buffer.active;
            const lines: string[] = [];
            const end = buffer.baseY + term.rows;
            for (let y = Math.max(0, end - count); y < end; y++) lines.push(buffer.getLine(y)?.translateToString(true) ?? "");
            return lines;
        };
        const inference = new AgentScreenInference({
            sessionId,
            session: sessionOf,
            screenTail,
            title: () => title,
            inferInterrupt: inferAgentInterrupt,
            inferUserResponse: inferAgentUserResponse,
            onSessionPatch: patchSession,
            logger: console,
        });

        // ---- output stages ---------------------------------------------------------------------
        const checkpoint = registerTerminalCheckpoint({
            projectPath: initial.projectPath,
            sessionId,
            terminal: term,
            isVisible: () => visible(),
        });
        // Every parsed output is a change of the screen for checkpoints and for the inference.
        const emulatorWrite: OutputWrite = (data, parsed) =>
            term.write(data, () => {
                if (!disposed) {
                    checkpoint.noteOutput();
                    inference.noteOutput();
                }
                parsed();
            });
        const pressure = new OutputPressureMonitor(emulatorWrite, { logger: console });
        const batcher = new SyncOutputBatcher((data, parsed) => pressure.write(data, parsed), { stableCursor });
        const composition = new CompositionGuard((data, parsed) => batcher.write(data, parsed));
        const gate = new OutputGate((data, parsed) => composition.write(data, parsed), { closed: restoring });
        // Deliveries handed to the stages and not yet parsed. A disposed emulator may never call
        // back, so unmounting settles them: the window's credit must not wait for a view that left.
        const parsing = new Set<() => void>();

        const textarea = term.textarea;
        if (textarea) {
            const start = () => composition.compositionStart();
            const end = () => composition.compositionEnd();
            textarea.addEventListener("compositionstart", start);
            textarea.addEventListener("compositionend", end);
            cleanups.push(() => {
                textarea.removeEventListener("compositionstart", start);
                textarea.removeEventListener("compositionend", end);
            });
        }

        const send = (data: string) => {
            const committed = typed.input(data);
            inference.noteInput(data);
            batcher.noteInput();
            for (const line of committed) latest.current.onPromptCommitted?.(line);
            void queue.enqueue(data).then((written) => {
                if (disposed) return;
                if (written) inference.inputSent(data);
                else if (committed.length > 0) patchSession({ status: "error" });
            });
        };
        const inputSubscription = term.onData((data) => {
            if (!inputRef.current) return;
            if (FOCUS_REPORTS.has(data) && Date.now() - focusedAtRef.current < FOCUS_REPORT_QUIET_MS) return;
            send(data);
        });
        cleanups.push(() => inputSubscription.dispose());

        const clearInput = () => {
            if (!inputRef.current) return;
            const characters = [...typed.text].length;
            typed.clear();
            void queue.enqueue(characters > 0 ? "\x7f".repeat(characters) : "\x15");
        };
        cleanups.push(registerClearInputTarget(container, clearInput));
        const pasteFromClipboard = () => {
            if (!inputRef.current || typeof navigator === "undefined" || !navigator.clipboard) return;
            navigator.clipboard.readText().then(
                (data) => {
                    if (data.length > 0 && inputRef.current && !disposed) term.paste(data);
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
            viewHistory: () => latest.current.onViewHistory?.(),
        };
        cleanups.push(() => {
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
                clipboard: () => (typeof navigator === "undefined" ? undefined : navigator.clipboard),
                inputEnabled: () => inputRef.current && !disposed,
            }),
        );

        if (textarea) {
            cleanups.push(
                installVoicePasteHook(textarea, {
                    canPaste: () => !disposed && !restoring && inputRef.current && term.options.disableStdin !== true,
                    bracketedPaste: () => term.modes.bracketedPasteMode,
                    paste: (data) => term.paste(data),
                }),
            );
        }

        // ---- what the screen tells -------------------------------------------------------------
        const programStatus = new ProgramStatusTracker({
            agentId: () => sessionOf()?.agentId,
            reply: (data) => void queue.enqueue(data),
            onReport: (status) => inference.noteProgramStatus(status),
        });
        let shellIntegration: ShellIntegration | null = null;
        const integrationFor = (): ShellIntegration | null => {
            if (shellIntegration !== null) return shellIntegration;
            const session = sessionOf();
            if (session === undefined || !isPlainShell(session.agentId)) return null;
            shellIntegration = new ShellIntegration({
                sessionId,
                projectPath: latest.current.projectPath,
                sessionName: () => sessionOf()?.name ?? "",
                emitEvent: (event) => void emit("session-event", event).catch((error: unknown) => console.warn("Could not emit the command event:", error)),
            });
            return shellIntegration;
        };
        integrationFor();
        const oscHandlers = [
            term.parser.registerOscHandler(SHELL_INTEGRATION_OSC, (data) => {
                integrationFor()?.handle(data);
                return true;
            }),
            term.parser.registerOscHandler(PROGRAM_STATUS_OSC, (data) => programStatus.handle(data)),
            term.parser.registerCsiHandler({ intermediates: " ", final: "q" }, (params) => {
                if (!stableCursorOf(latest.current)) return false;
                const first = params[0];
                const style = cursorStyleFor(typeof first === "number" ? first : 0);
                if (style === null) return false;
                term.options.cursorStyle = style;
                term.options.cursorBlink = false;
                return true;
            }),
        ];
        cleanups.push(() => oscHandlers.forEach((handler) => handler.dispose()));
        const titleSubscription = term.onTitleChange((next) => {
            title = next;
            inference.noteTitle(next);
        });
        cleanups.push(() => titleSubscription.dispose());

        // Pi draws its own scrolling on the alternate screen but asks for no mouse reports: the
        // wheel is sent to it as wheel-button reports.
        const wheelLines = new WheelLines();
        term.attachCustomWheelEventHandler((event) => {
            if (sessionOf()?.agentId !== "pi" || !inputRef.current) return true;
            if (term.buffer.active.type !== "alternate" || term.modes.mouseTrackingMode !== "none") return true;
            const screen = term.element ?? container;
            const rect = screen.getBoundingClientRect();
            const geometry = { cols: term.cols, rows: term.rows, left: rect.left, top: rect.top, width: rect.width, height: rect.height };
            const reports = wheelButtonReports(wheelLines.take(event, geometry), event, geometry);
            if (reports !== "") void queue.enqueue(reports);
            event.preventDefault();
            return false;
        });

        // ---- size, visibility, renderer --------------------------------------------------------
        const reconciler = new ResizeReconciler({
            measure: () => {
                if (!visible()) return null;
                fit.fit();
                return { rows: term.rows, cols: term.cols };
            },
            // The saved screen is written at its own grid: the process is sized once it is shown.
            isActive: () => inputRef.current && !restoring,
            getSize: () => ptyGetSize(sessionId),
            resize: (rows, cols, instanceId) => ptyResize(sessionId, rows, cols, instanceId),
            logger: console,
        });
        reconcilerRef.current = reconciler;
        termRef.current = term;

        const renderer = initial.renderer ?? settings.terminalRenderer ?? "standard";
        let webgl: WebglAddon | null = null;
        const webglEntry =
            renderer === "webgl"
                ? webglPool().register(
                      {
                          activate: () => {
                              const addon = new WebglAddon();
                              addon.onContextLoss(() => webglEntry?.contextLost());
                              term.loadAddon(addon);
                              webgl = addon;
                              return true;
                          },
                          deactivate: () => {
                              const addon = webgl;
                              webgl = null;
                              addon?.dispose();
                          },
                      },
                      sessionId,
                  )
                : null;
        if (webglEntry !== null) cleanups.push(() => webglEntry.dispose());

        let wasVisible = false;
        let repaintFrame: number | null = null;
        const becameVisible = () => {
            webglEntry?.shown();
            if (typeof requestAnimationFrame !== "function") return;
            if (repaintFrame !== null) cancelAnimationFrame(repaintFrame);
            repaintFrame = requestAnimationFrame(() => {
                repaintFrame = requestAnimationFrame(() => {
                    repaintFrame = null;
                    if (!disposed) term.refresh(0, term.rows - 1);
                });
            });
        };
        cleanups.push(() => {
            if (repaintFrame !== null) cancelAnimationFrame(repaintFrame);
        });
        const refit = () => {
            // Fitting in the middle of a restore would reflow the saved screen while it is being
            // written; the restore fits the view when it is done.
            if (restoring) return;
            const now = visible();
            const shown = now && !wasVisible;
            wasVisible = now;
            if (!now) return;
            fit.fit();
            if (shown) becameVisible();
            reconciler.visible();
            reconciler.request();
        };
        const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(refit);
        observer?.observe(container);
        cleanups.push(() => observer?.disconnect());
        refit();

        // Window events: another part of the window asks for a re-measure or a cleared screen.
        const windowEvents: Array<Promise<() => void>> = [
            listen<{ sessionId?: unknown }>("terminal:layout-sync", (payload) => {
                if (payload?.sessionId === sessionId) refit();
            }),
            listen<{ sessionId?: unknown }>("terminal:clear", (payload) => {
                if (payload?.sessionId === sessionId) term.clear();
            }),
        ];
        cleanups.push(() => {
            for (const registration of windowEvents) registration.then((stop) => stop(), noop);
        });
        for (const registration of windowEvents) registration.catch((error: unknown) => console.warn("Could not listen to terminal window events:", error));

        // ---- the output connection -------------------------------------------------------------
        const restoreAbort = new AbortController();
        if (restoring) {
            void restoreShellHistory(term, initial.projectPath, sessionId, restoreAbort.signal).finally(() => {
                restoring = false;
                if (disposed) return;
                refit();
                gate.open();
            });
        }

        let removeListener: (() => void) | null = null;
        let markedReady = false;
        ptyOutputBridge()
            .listen(sessionId, {
                output: (data, parsed) => {
                    if (disposed) {
                        parsed();
                        return;
                    }
                    let settled = false;
                    const done = () => {
                        if (settled) return;
                        settled = true;
                        parsing.delete(done);
                        parsed();
                    };
                    parsing.add(done);
                    gate.write(data, done);
                },
                exit: (code) => {
                    if (disposed) return;
                    // What the stages hold belongs before the exit line.
                    composition.flush();
                    batcher.flush();
                    gate.write(`\r\n\x1b[33m[${exitText(code)}]\x1b[0m\r\n`, noop);
                    batcher.flush();
                    setExit({ code });
                    latest.current.onExit?.(code);
                },
            })
            .then(
                (remove) => {
                    if (disposed) {
                        remove();
                        return;
                    }
                    removeListener = remove;
                    markedReady = true;
                    markTerminalViewReady(sessionId);
                },
                (error: unknown) => console.error("Could not connect the terminal output:", error),
            );

        if (inputRef.current && latest.current.focused !== false) {
            focusedAtRef.current = Date.now();
            term.focus();
        }

        return () => {
            disposed = true;
            if (markedReady) markTerminalViewGone(sessionId);
            restoreAbort.abort();
            reconcilerRef.current = null;
            reconciler.dispose();
            queue.dispose();
            for (const cleanup of cleanups.splice(0).reverse()) cleanup();
            inference.dispose();
            shellIntegration?.dispose();
            checkpoint.dispose();
            removeListener?.();
            gate.dispose();
            composition.dispose();
            batcher.dispose();
            pressure.dispose();
            termRef.current = null;
            term.dispose();
            for (const done of [...parsing]) done();
        };
    }, [sessionId]);

    useEffect(() => {
        const accepting = acceptsInput(props);
        if (termRef.current !== null) termRef.current.options.disableStdin = !accepting;
        if (props.active) setExit(null);
        if (accepting) reconcilerRef.current?.request();
    }, [props.active, props.session?.status, props.session?.isActive]);

    const takesFocus = props.focused === true && acceptsInput(props);
    useEffect(() => {
        const term = termRef.current;
        if (!takesFocus || term === null) return;
        focusedAtRef.current = Date.now();
        term.focus();
    }, [takesFocus]);

    const stableCursor = stableCursorOf(props);
    useEffect(() => {
        const term = termRef.current;
        if (term === null) return;
        if (props.fontSize !== undefined) term.options.fontSize = props.fontSize;
        if (props.fontFamily !== undefined) term.options.fontFamily = props.fontFamily;
        if (props.scrollback !== undefined) term.options.scrollback = props.scrollback;
        if (props.theme !== undefined) term.options.theme = props.theme;
        if (props.minimumContrastRatio !== undefined) term.options.minimumContrastRatio = props.minimumContrastRatio;
        if (stableCursor) term.options.cursorBlink = false;
        else if (props.cursorBlink !== undefined) term.options.cursorBlink = props.cursorBlink;
        reconcilerRef.current?.request();
    }, [props.fontSize, props.fontFamily, props.scrollback, props.theme, props.minimumContrastRatio, props.cursorBlink, stableCursor]);

    const menuItems: MenuProps["items"] = [
        { key: "copy", label: text("terminal.copy") },
        { key: "paste", label: text("terminal.paste") },
        { key: "selectAll", label: text("terminal.selectAll") },
        ...(props.onViewHistory ? [{ key: "viewHistory", label: text("terminal.viewHistory") }] : []),
        { key: "clearInput", label: text("terminal.clearInput") },
    ];

    return (
        <div className="mivora-terminal">
            <Dropdown trigger={["contextMenu"]} menu={{ items: menuItems, onClick: ({ key }) => menuActions.current[key]?.() }}>
                <div className="mivora-terminal-body">
                    <div className="mivora-terminal-screen" ref={box} data-mivora-terminal="true" data-session-id={sessionId} />
                </div>
            </Dropdown>
            {exit !== null && (
                <div className="mivora-terminal-exit" role="status">
                    <span>{exitText(exit.code)}</span>
                    {props.onRestart && (
                        <button type="button" onClick={() => props.onRestart?.()}>
                            {text("terminal.restartProcess")}
                        </button>
                    )}
                    {props.onClose && (
                        <button type="button" onClick={() => props.onClose?.()}>
                            {text("terminal.close")}
                        </button>
                    )}
                </div>
            )}
        </div>
    );
}

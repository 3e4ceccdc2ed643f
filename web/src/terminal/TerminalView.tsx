// The terminal inside a session tab: an xterm.js emulator connected to one pseudo-console session.
// Output arrives through the window's output bridge and is acknowledged once parsed; input goes
// through one serial queue; the grid is kept in step with the view's box; the end of the process
// shows an exit bar. The process outlives the view: unmounting only disconnects it.
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { pageStyleNonce } from "../app/cspNonce";
import { i18next } from "../i18n";
import { showToast } from "../toast/showToast";
import { INPUT_ERROR_FALLBACK_TEXTS, inputErrorTextKey, TerminalInputQueue } from "./inputQueue";
import { ptyOutputBridge } from "./ptyOutputBridge";
import { ResizeReconciler } from "./resizeReconciler";
import { ptyGetSize, ptyInput, ptyResize } from "./terminalCommands";
import "./terminalView.css";

/** Focus reports the emulator sends right after the view focused itself are not the user's. */
const FOCUS_REPORT_QUIET_MS = 300;
const FOCUS_REPORTS = new Set(["\x1b[I", "\x1b[O"]);

const EXIT_FALLBACK_TEXTS: Record<string, string> = {
    "terminal.processExited": "进程已退出",
    "terminal.processExitedWithCode": "进程已退出（退出码 {{code}}）",
    "terminal.restartProcess": "重新启动",
    "terminal.close": "关闭",
};

function text(key: string, options: Record<string, unknown> = {}): string {
    const fallback = EXIT_FALLBACK_TEXTS[key] ?? INPUT_ERROR_FALLBACK_TEXTS[key] ?? key;
    return i18next.t(key, { defaultValue: fallback, ...options });
}

export function exitText(code: number | null): string {
    return code === null ? text("terminal.processExited") : text("terminal.processExitedWithCode", { code });
}

/** The emulator adds style elements of its own; the page's policy admits only styles that carry
 * the page's nonce, so give them the nonce and let the browser apply them again. */
function adoptStyleElements(container: HTMLElement): void {
    const nonce = pageStyleNonce();
    if (nonce === undefined) return;
    for (const element of container.querySelectorAll("style")) {
        if (element.nonce === nonce) continue;
        element.nonce = nonce;
        element.textContent = element.textContent ?? "";
    }
}

export interface TerminalViewProps {
    sessionId: string;
    /** The session is active and not starting: input is accepted and the grid is reconciled. */
    active: boolean;
    fontSize?: number;
    fontFamily?: string;
    scrollback?: number;
    cursorBlink?: boolean;
    onExit?(code: number | null): void;
    onRestart?(): void;
    onClose?(): void;
}

export function TerminalView(props: TerminalViewProps) {
    const { sessionId } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const latest = useRef(props);
    latest.current = props;
    const activeRef = useRef(props.active);
    activeRef.current = props.active;
    const reconcilerRef = useRef<ResizeReconciler | null>(null);
    const termRef = useRef<Terminal | null>(null);
    const [exit, setExit] = useState<{ code: number | null } | null>(null);

    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        const term = new Terminal({
            allowProposedApi: true,
            fontSize: latest.current.fontSize ?? 14,
            fontFamily: latest.current.fontFamily ?? "monospace",
            scrollback: latest.current.scrollback ?? 5000,
            cursorBlink: latest.current.cursorBlink ?? true,
            disableStdin: !activeRef.current,
        });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.loadAddon(new Unicode11Addon());
        term.unicode.activeVersion = "11";
        term.open(container);
        adoptStyleElements(container);

        let disposed = false;
        let focusedAt = 0;
        // Deliveries handed to the emulator and not yet parsed. A disposed emulator may never call
        // back, so unmounting settles them: the window's credit must not wait for a view that left.
        const parsing = new Set<() => void>();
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
        const inputSubscription = term.onData((data) => {
            if (!activeRef.current) return;
            if (FOCUS_REPORTS.has(data) && Date.now() - focusedAt < FOCUS_REPORT_QUIET_MS) return;
            void queue.enqueue(data);
        });

        const visible = () => container.offsetWidth > 0 && container.offsetHeight > 0;
        const reconciler = new ResizeReconciler({
            measure: () => {
                if (!visible()) return null;
                fit.fit();
                return { rows: term.rows, cols: term.cols };
            },
            isActive: () => activeRef.current,
            getSize: () => ptyGetSize(sessionId),
            resize: (rows, cols, instanceId) => ptyResize(sessionId, rows, cols, instanceId),
            logger: console,
        });
        reconcilerRef.current = reconciler;
        termRef.current = term;
        const refit = () => {
            if (!visible()) return;
            fit.fit();
            reconciler.visible();
            reconciler.request();
        };
        const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(refit);
        observer?.observe(container);
        refit();

        let removeListener: (() => void) | null = null;
        ptyOutputBridge()
            .listen(sessionId, {
                output: (data) =>
                    new Promise<void>((resolve) => {
                        if (disposed) {
                            resolve();
                            return;
                        }
                        const done = () => {
                            parsing.delete(done);
                            resolve();
                        };
                        parsing.add(done);
                        term.write(data, done);
                    }),
                exit: (code) => {
                    if (disposed) return;
                    const line = `[${exitText(code)}]`;
                    term.write(`\r\n\x1b[33m${line}\x1b[0m\r\n`);
                    setExit({ code });
                    latest.current.onExit?.(code);
                },
            })
            .then(
                (remove) => {
                    if (disposed) remove();
                    else removeListener = remove;
                },
                (error: unknown) => console.error("Could not connect the terminal output:", error),
            );

        if (activeRef.current) {
            focusedAt = Date.now();
            term.focus();
        }

        return () => {
            disposed = true;
            reconcilerRef.current = null;
            reconciler.dispose();
            queue.dispose();
            observer?.disconnect();
            inputSubscription.dispose();
            removeListener?.();
            termRef.current = null;
            term.dispose();
            for (const done of [...parsing]) done();
        };
    }, [sessionId]);

    useEffect(() => {
        if (termRef.current !== null) termRef.current.options.disableStdin = !props.active;
        if (props.active) {
            setExit(null);
            reconcilerRef.current?.request();
        }
    }, [props.active]);

    return (
        <div className="mivora-terminal">
            <div className="mivora-terminal-screen" ref={box} data-mivora-terminal="true" data-session-id={sessionId} />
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

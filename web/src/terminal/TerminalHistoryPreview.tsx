// The last checkpoint of a stopped session, shown read-only when the session is opened without
// being resumed: an emulator of the saved grid and scrollback, no cursor blink and no input, with
// buttons to resume the session or close the preview.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { withFallbackTexts } from "../i18n";
import { readTerminalRecovery } from "./commands";
import { restoreTerminalSnapshot, type TerminalScreenSnapshot } from "./terminalSnapshot";
import "./terminalHistoryPreview.css";

export const HISTORY_DEFAULT_SCROLLBACK = 5_000;

export interface TerminalHistoryPreviewProps {
    projectPath: string;
    sessionId: string;
    onResume(): void;
    onClose(): void;
    fontSize?: number;
    fontFamily?: string;
}

type PreviewState = "loading" | "failed" | "missing" | "shown";

const text = withFallbackTexts({
    "terminal.historyLoading": "正在读取终端历史…",
    "terminal.historyLoadFailed": "无法读取终端历史。",
    "terminal.historyMissing": "此会话没有保存的终端历史。",
    "terminal.resumeSession": "恢复会话",
    "terminal.closeHistory": "关闭历史",
});

interface CacheEntry {
    read: Promise<TerminalScreenSnapshot | null>;
    users: number;
}

// Reads kept per project and session while a preview shows them.
const cache = new Map<string, CacheEntry>();

function acquire(projectPath: string, sessionId: string): { read: Promise<TerminalScreenSnapshot | null>; release(): void } {
    const key = `${projectPath}\u0000${sessionId}`;
    let entry = cache.get(key);
    if (entry === undefined) {
        const created: CacheEntry = { read: readTerminalRecovery(projectPath, sessionId), users: 0 };
        // A failed read is not kept: the next preview tries again.
        created.read.catch(() => {
            if (cache.get(key) === created) cache.delete(key);
        });
        cache.set(key, created);
        entry = created;
    }
    entry.users += 1;
    const held = entry;
    let released = false;
    return {
        read: held.read,
        release: () => {
            if (released) return;
            released = true;
            held.users -= 1;
            if (held.users <= 0 && cache.get(key) === held) cache.delete(key);
        },
    };
}

export function TerminalHistoryPreview(props: TerminalHistoryPreviewProps) {
    const { projectPath, sessionId } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const options = useRef({ fontSize: props.fontSize, fontFamily: props.fontFamily });
    const [state, setState] = useState<PreviewState>("loading");

    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        setState("loading");
        const abort = new AbortController();
        const held = acquire(projectPath, sessionId);
        let term: Terminal | null = null;
        held.read
            .then(async (snapshot) => {
                if (abort.signal.aborted) return;
                if (snapshot === null) {
                    setState("missing");
                    return;
                }
                const scrollback = typeof snapshot.scrollback === "number" ? snapshot.scrollback : HISTORY_DEFAULT_SCROLLBACK;
                term = new Terminal({
                    cols: snapshot.cols,
                    rows: snapshot.rows,
                    scrollback,
                    cursorBlink: false,
                    disableStdin: true,
                    fontSize: options.current.fontSize ?? 14,
                    fontFamily: options.current.fontFamily ?? "monospace",
                });
                const fit = new FitAddon();
                term.loadAddon(fit);
                term.open(container);
                await restoreTerminalSnapshot(term, snapshot, abort.signal);
                if (abort.signal.aborted) return;
                if (container.offsetWidth > 0 && container.offsetHeight > 0) fit.fit();
                setState("shown");
            })
            .catch((error: unknown) => {
                if (abort.signal.aborted) return;
                console.error("Failed to display terminal history:", error);
                setState("failed");
            });
        return () => {
            abort.abort();
            held.release();
            term?.dispose();
        };
    }, [projectPath, sessionId]);

    const message =
        state === "loading" ? text("terminal.historyLoading") : state === "failed" ? text("terminal.historyLoadFailed") : state === "missing" ? text("terminal.historyMissing") : null;

    return (
        <div className="mivora-terminal-history" data-session-id={sessionId}>
            <div className="mivora-terminal-history-screen" data-state={state}>
                <div className="mivora-terminal-history-xterm" ref={box} data-mivora-terminal-history="true" />
                {message !== null && (
                    <div className="mivora-terminal-history-message" role="status">
                        {message}
                    </div>
                )}
            </div>
            <div className="mivora-terminal-history-actions">
                <button type="button" data-action="resume-session" onClick={() => props.onResume()}>
                    {text("terminal.resumeSession")}
                </button>
                <button type="button" data-action="close-history" onClick={() => props.onClose()}>
                    {text("terminal.closeHistory")}
                </button>
            </div>
        </div>
    );
}

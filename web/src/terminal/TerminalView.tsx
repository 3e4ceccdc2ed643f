// The terminal inside a session tab: an xterm.js emulator connected to one pseudo-console session.
// Output arrives through the window's output channel, passes the composition guard, the
// synchronised-output batcher and the pressure monitor, and is acknowledged once parsed; input goes
// through one serial queue; the grid is kept in step with the view's box; the end of the process
// shows an exit bar. The view also follows what the screen tells about the program: shell command
// completion (OSC 133), program status (OSC 7501), interrupts and answers to prompts. The process
// outlives the view: unmounting only disconnects it.
import "@xterm/xterm/css/xterm.css";
import type { ITheme, Terminal } from "@xterm/xterm";
import { Dropdown, type MenuProps } from "antd";
import { useEffect, useRef, useState } from "react";
import { i18next } from "../i18n";
import { useInstalledAgents } from "../features/file-views/AskInSidebarItem";
import { sideQuestionContext } from "../features/terminal-extras/sideQuestionContext";
import { askInSidebarAgentOf, askInSidebarMenuItem, TerminalSideQuestion, type SideTaskStart, type TerminalSideQuestionRequest } from "../features/terminal-extras/TerminalSideQuestion";
import { stableCursorOf, type TerminalViewState } from "./terminalMount";
import type { TerminalSession, TerminalSessionPatch } from "./terminalSession";
import { useTerminalCheckpoints } from "./useTerminalCheckpoints";
import { useTerminalEmulator } from "./useTerminalEmulator";
import { useTerminalFocus } from "./useTerminalFocus";
import { useTerminalInference } from "./useTerminalInference";
import { useTerminalInput, type TerminalMenuActions } from "./useTerminalInput";
import { exitText, useTerminalOutput } from "./useTerminalOutput";
import { useTerminalOutputStages } from "./useTerminalOutputStages";
import { useTerminalResize } from "./useTerminalResize";
import { useTerminalScreenReports } from "./useTerminalScreenReports";
import type { TerminalRenderer } from "./webglPool";
import type { OutputWrite } from "./outputStage";
import "./terminalView.css";

function text(key: string): string {
    return i18next.t(key);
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
    session?: TerminalSession;
    /** Show the saved screen of a restored plain shell before its new output. */
    restoreShellHistory?: boolean;
    /** The agent needs a stable cursor: no blinking, cursor shape requests honoured (by default
     * what the session's agent profile says). */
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
    onSessionPatch?(patch: TerminalSessionPatch): void;
    /** Enter committed the typed line (possibly empty). */
    onPromptCommitted?(line: string): void;
    onViewHistory?(): void;
    /** Starts a side question about the selection as a task of the dock (offers "Ask in Sidebar"). */
    onStartSideTask?(request: SideTaskStart): Promise<boolean>;
    /** A stage the session's output passes first (made once per emulator; `next` leads on into the
     * view's own stages). The runner colours log lines with one. */
    outputFilter?: (next: OutputWrite) => TerminalOutputFilter;
    /** The emulator once it is mounted, and null when it goes (for add-ons such as search). */
    onEmulator?(term: Terminal | null): void;
}

/** A stage in front of a view's output path: it hands every write on (possibly changed or later)
 * with its completion, hands on what it holds when asked, and settles what it holds when the view
 * goes. */
export interface TerminalOutputFilter {
    write(data: string, parsed: () => void): void;
    flush(): void;
    dispose(): void;
}

export function TerminalView(props: TerminalViewProps) {
    const { sessionId } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const latest = useRef(props);
    latest.current = props;
    const inputRef = useRef(acceptsInput(props));
    inputRef.current = acceptsInput(props);
    const focusedAtRef = useRef(0);
    const view = useRef<TerminalViewState>({ props: latest, acceptsInput: inputRef, focusedAt: focusedAtRef }).current;
    const [exit, setExit] = useState<{ code: number | null } | null>(null);
    const menuActions = useRef<TerminalMenuActions>({});
    const [menuOpen, setMenuOpen] = useState(false);
    const [menuSelection, setMenuSelection] = useState(false);
    const [sideQuestion, setSideQuestion] = useState<TerminalSideQuestionRequest | null>(null);
    const agents = useInstalledAgents(menuOpen && props.onStartSideTask !== undefined);

    // The parts are set up in this order once the emulator is mounted, and torn down in reverse.
    const mount = useTerminalEmulator(box, view);
    const inference = useTerminalInference(mount);
    const checkpoint = useTerminalCheckpoints(mount);
    const stages = useTerminalOutputStages(mount, inference, checkpoint);
    const input = useTerminalInput(mount, inference, stages, menuActions);
    useTerminalScreenReports(mount, inference, input);
    const resize = useTerminalResize(mount);
    useTerminalOutput(mount, stages, resize, (code) => {
        setExit({ code });
        latest.current.onExit?.(code);
    });

    // Input only while the process takes it; a relaunch clears the exit bar.
    useEffect(() => {
        const accepting = acceptsInput(props);
        const term = mount.ref.current?.term;
        if (term !== undefined) term.options.disableStdin = !accepting;
        if (props.active) setExit(null);
        if (accepting) resize.current?.reconciler.request();
    }, [props.active, props.session?.status, props.session?.isActive]);

    useTerminalFocus(mount, props.focused === true && acceptsInput(props));

    const stableCursor = stableCursorOf(props);
    useEffect(() => {
        const term = mount.ref.current?.term;
        if (term === undefined) return;
        if (props.fontSize !== undefined) term.options.fontSize = props.fontSize;
        if (props.fontFamily !== undefined) term.options.fontFamily = props.fontFamily;
        if (props.scrollback !== undefined) term.options.scrollback = props.scrollback;
        if (props.theme !== undefined) {
            const overlay = mount.ref.current?.selectionOverlay;
            if (overlay) overlay.setTheme(props.theme);
            else term.options.theme = props.theme;
        }
        if (props.minimumContrastRatio !== undefined) term.options.minimumContrastRatio = props.minimumContrastRatio;
        if (stableCursor) term.options.cursorBlink = false;
        else if (props.cursorBlink !== undefined) term.options.cursorBlink = props.cursorBlink;
        resize.current?.reconciler.request();
    }, [props.fontSize, props.fontFamily, props.scrollback, props.theme, props.minimumContrastRatio, props.cursorBlink, stableCursor]);

    const onMenu = (key: string) => {
        const agent = askInSidebarAgentOf(key, agents);
        if (agent === null) {
            menuActions.current[key]?.();
            return;
        }
        const selected = mount.ref.current?.term.getSelection() ?? "";
        if (selected.trim() === "") return;
        setSideQuestion({ agent, context: sideQuestionContext(selected), sourceSessionName: props.session?.name ?? "", projectPath: props.projectPath });
    };

    const menuItems: MenuProps["items"] = [
        { key: "copy", label: text("terminal.copy") },
        { key: "paste", label: text("terminal.paste") },
        { key: "selectAll", label: text("terminal.selectAll") },
        ...(props.onStartSideTask ? [askInSidebarMenuItem(text, agents, menuSelection)] : []),
        ...(props.onViewHistory ? [{ key: "viewHistory", label: text("terminal.viewHistory") }] : []),
        { key: "clearInput", label: text("terminal.clearInput") },
    ];

    return (
        <div className="mivora-terminal">
            <Dropdown
                trigger={["contextMenu"]}
                onOpenChange={(open) => {
                    setMenuOpen(open);
                    if (open) setMenuSelection(mount.ref.current?.term.hasSelection() === true);
                }}
                menu={{ items: menuItems, onClick: ({ key }) => onMenu(key) }}
            >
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
            {sideQuestion !== null && props.onStartSideTask && (
                <TerminalSideQuestion request={sideQuestion} onStart={props.onStartSideTask} onClose={() => setSideQuestion(null)} />
            )}
        </div>
    );
}

// The bottom runner panel: the project's run tabs with their status, a toolbar (auto-scroll, word
// wrap, log colouring, search, maximise, stop, clear finished, close), the active run's log search
// and one terminal per run, kept mounted while its tab exists unless the output archive released
// it. Dragging the top edge resizes the panel; the toggle shortcut opens and closes it, and the
// close-tab shortcut closes the active run while the focus is in the panel (outside its terminal,
// which keeps its own keys).
import { useEffect, useMemo, useRef, useState } from "react";
import { Button, Input, Tooltip } from "antd";
import { useTranslation } from "react-i18next";
import { appStore, shortcutRegistry, useAppStore } from "../../app/appStores";
import { useShortcut } from "../../app/useShortcut";
import { currentWindowLabel, emitTo } from "../../bridge";
import { errorText } from "../../core/errorText";
import { i18next } from "../../i18n";
import { showToast } from "../../toast/showToast";
import { closePty, spawnPty } from "../../terminal/commands";
import { waitForTerminalView } from "../../terminal/viewReadiness";
import type { SessionStoreAccess } from "../sessions/sessionTypes";
import {
    BottomRunnerController,
    closeRunnerSearch,
    draggedRunnerHeight,
    openRunnerSearch,
    patchRunnerSearch,
    requestRunnerSearch,
    runnerPanelHeight,
    setRunnerPreferences,
    useBottomRunner,
} from "./bottomRunner";
import { readRunnerOutput, recordQuickCommandUse, removeRunnerOutput, saveRunnerOutput } from "./commands";
import { RunnerOutputArchive } from "./runnerArchive";
import { RunnerTerminal } from "./RunnerTerminal";
import { recordUse } from "./quickCommandUsage";
import { isLive, type RunnerStatus } from "./runnerTabs";

let shared: BottomRunnerController | null = null;
let sharedArchive: RunnerOutputArchive | null = null;

/** The window's output archive of finished runs. */
export function runnerOutputArchive(): RunnerOutputArchive {
    sharedArchive ??= new RunnerOutputArchive({
        save: (sessionId, snapshot) => saveRunnerOutput(sessionId, snapshot),
        read: (sessionId) => readRunnerOutput(sessionId),
        remove: (sessionId) => removeRunnerOutput(sessionId),
        now: () => Date.now(),
        setTimer: (callback, ms) => setTimeout(callback, ms),
        clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
        warn: (message, detail) => console.warn(message, detail),
    });
    return sharedArchive;
}

/** The window's runner, made once with the window's session store. */
export function bottomRunnerController(sessions: SessionStoreAccess): BottomRunnerController {
    shared ??= new BottomRunnerController({
        sessions,
        currentProject: () => appStore.getState().currentProjectPath,
        waitForView: (sessionId) =>
            waitForTerminalView(sessionId).catch(() => {
                throw new Error(i18next.t("bottomRunner.terminalNotReady"));
            }),
        spawn: ({ sessionId, projectPath, startupCommand, shell, label }) =>
            spawnPty({
                sessionId,
                path: projectPath,
                resume: false,
                skipPermissions: false,
                startupCommand,
                initialPrompt: null,
                shellType: shell,
                claudeEffort: null,
                agentId: shell,
                workingDirectory: null,
                runtimeMetadata: { label, kind: "runner" },
            }),
        close: (sessionId) => closePty(sessionId),
        removeOutput: (sessionId) => runnerOutputArchive().forget(sessionId),
        recordUse: (projectPath, commandId) => recordUse(projectPath, commandId, recordQuickCommandUse),
        notifyError: (error) => showToast.error({ key: "bottom-runner-launch-failed", title: i18next.t("bottomRunner.launchFailed"), description: errorText(error), duration: 8 }),
        now: () => Date.now(),
        newId: () => crypto.randomUUID(),
    });
    return shared;
}

const STATUS_MARKS: Record<RunnerStatus, string> = { starting: "…", running: "▶", success: "✓", error: "✕", completed: "■", stopped: "■" };

function useWindowHeight(): number {
    const [height, setHeight] = useState(() => window.innerHeight || 800);
    useEffect(() => {
        const onResize = () => setHeight(window.innerHeight || 800);
        window.addEventListener("resize", onResize);
        return () => window.removeEventListener("resize", onResize);
    }, []);
    return height;
}

/** Tells the run's terminal to measure its box again after the panel was resized. */
function sendLayoutSync(sessionId: string): void {
    void currentWindowLabel()
        .then((label) => emitTo(label, "terminal:layout-sync", { sessionId, reason: "bottom-runner-resize" }))
        .catch((error: unknown) => console.warn("Could not send the runner's layout sync:", error));
}

function ToolbarSwitch({ on, title, action, onClick, children }: { on: boolean; title: string; action: string; onClick(): void; children: string }) {
    return (
        <Tooltip title={title}>
            <Button size="small" aria-label={title} aria-pressed={on} data-runner-action={action} type={on ? "primary" : "text"} onClick={onClick}>
                {children}
            </Button>
        </Tooltip>
    );
}

function RunnerSearchBar({ sessionId }: { sessionId: string }) {
    const { t } = useTranslation();
    const search = useBottomRunner((state) => state.searchBySession[sessionId]);
    const field = useRef<{ focus(): void } | null>(null);
    useEffect(() => field.current?.focus(), [search?.focus]);
    if (search === undefined || !search.open) return null;
    const counted = search.query === "" ? "" : search.resultCount === 0 ? t("bottomRunner.searchNoResults") : t("bottomRunner.searchCount", { index: search.resultIndex + 1, count: search.resultCount });
    return (
        <div className="mivora-bottom-runner-search" data-runner-search style={{ display: "flex", alignItems: "center", gap: 4, padding: "2px 6px" }}>
            <Input
                ref={(input) => void (field.current = input)}
                size="small"
                aria-label={t("bottomRunner.searchPlaceholder")}
                placeholder={t("bottomRunner.searchPlaceholder")}
                style={{ width: 240 }}
                value={search.query}
                onChange={(event) => patchRunnerSearch(sessionId, () => ({ query: event.target.value }))}
                onKeyDown={(event) => {
                    if (event.key === "Enter") {
                        event.preventDefault();
                        requestRunnerSearch(sessionId, event.shiftKey ? "previous" : "next");
                    } else if (event.key === "Escape") closeRunnerSearch(sessionId);
                }}
            />
            <Button size="small" aria-label={t("bottomRunner.searchPrevious")} data-runner-search-action="previous" onClick={() => requestRunnerSearch(sessionId, "previous")}>
                ↑
            </Button>
            <Button size="small" aria-label={t("bottomRunner.searchNext")} data-runner-search-action="next" onClick={() => requestRunnerSearch(sessionId, "next")}>
                ↓
            </Button>
            <span data-runner-search-count={search.resultCount} style={{ opacity: 0.75, minWidth: 60 }}>
                {counted}
            </span>
            <Button size="small" type="text" aria-label={t("bottomRunner.searchClose")} onClick={() => closeRunnerSearch(sessionId)}>
                ✕
            </Button>
        </div>
    );
}

export function BottomRunner({ sessions }: { sessions: SessionStoreAccess }) {
    const { t } = useTranslation();
    const runner = useMemo(() => bottomRunnerController(sessions), [sessions]);
    const archive = runnerOutputArchive();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const open = useBottomRunner((state) => state.open);
    const height = useBottomRunner((state) => state.height);
    const maximized = useBottomRunner((state) => state.maximized);
    const autoScroll = useBottomRunner((state) => state.autoScroll);
    const wordWrap = useBottomRunner((state) => state.wordWrap);
    const colorizeLogs = useBottomRunner((state) => state.colorizeLogs);
    const tabsByProject = useBottomRunner((state) => state.tabsByProject);
    const tabs = (projectPath === null ? undefined : tabsByProject[projectPath]) ?? [];
    // Every project's runs keep their terminals while the panel is closed or shows another project.
    const allTabs = useMemo(() => Object.values(tabsByProject).flat(), [tabsByProject]);
    const activeId = useBottomRunner((state) => (projectPath === null ? null : (state.activeTabIdByProject[projectPath] ?? null)));
    const windowHeight = useWindowHeight();
    const drag = useRef<{ startY: number; startHeight: number } | null>(null);
    const panel = useRef<HTMLDivElement | null>(null);
    const active = tabs.find((tab) => tab.id === activeId) ?? tabs.at(-1);

    // Changing to a project without runs closes the runner.
    useEffect(() => {
        if (projectPath !== null && (useBottomRunner.getState().tabsByProject[projectPath] ?? []).length === 0) useBottomRunner.setState({ open: false });
    }, [projectPath]);

    // Too low a window closes the runner and leaves maximised mode.
    const shownHeight = runnerPanelHeight(height, maximized, windowHeight);
    useEffect(() => {
        if (shownHeight === 0 && (useBottomRunner.getState().open || useBottomRunner.getState().maximized)) useBottomRunner.setState({ open: false, maximized: false });
    }, [shownHeight]);

    useShortcut("toggleBottomRunner", () => {
        if (projectPath === null || runnerPanelHeight(useBottomRunner.getState().height, false, window.innerHeight || 800) === 0) return;
        useBottomRunner.setState((state) => ({ open: !state.open }));
    });

    // The close-tab shortcut belongs to the runner while the focus is inside the panel.
    const activeRef = useRef(active);
    activeRef.current = active;
    useEffect(() => {
        const element = panel.current;
        if (element === null) return;
        let unregister: (() => void) | null = null;
        const onFocusIn = () => {
            unregister ??= shortcutRegistry.register("closeTab", () => {
                const tab = activeRef.current;
                if (tab !== undefined) void runner.closeTab(tab.projectPath, tab.id);
            });
        };
        const onFocusOut = (event: FocusEvent) => {
            if (event.relatedTarget instanceof Node && element.contains(event.relatedTarget)) return;
            unregister?.();
            unregister = null;
        };
        element.addEventListener("focusin", onFocusIn);
        element.addEventListener("focusout", onFocusOut);
        return () => {
            element.removeEventListener("focusin", onFocusIn);
            element.removeEventListener("focusout", onFocusOut);
            unregister?.();
        };
    }, [open, shownHeight > 0, runner]);

    const panelShown = open && projectPath !== null && shownHeight > 0;
    const runnerShown = (tabId: string) => panelShown && tabId === active?.id;
    if (allTabs.length === 0 && !panelShown) return null;
    return (
        <div ref={panel} className="mivora-bottom-runner" data-bottom-runner={panelShown ? "open" : "closed"} data-runner-maximized={maximized} tabIndex={-1} style={{ height: shownHeight, display: panelShown ? "flex" : "none", flexDirection: "column", borderTop: "1px solid var(--mivora-border, #ddd)", flex: "0 0 auto", outline: "none" }}>
            <div
                className="mivora-bottom-runner-resize"
                data-runner-resize
                style={{ height: 4, cursor: "ns-resize", flex: "0 0 auto" }}
                onPointerDown={(event) => {
                    if (maximized) return;
                    drag.current = { startY: event.clientY, startHeight: shownHeight };
                    (event.target as HTMLElement).setPointerCapture?.(event.pointerId);
                }}
                onPointerMove={(event) => {
                    if (drag.current === null) return;
                    setRunnerPreferences({ height: draggedRunnerHeight(drag.current.startHeight, drag.current.startY, event.clientY, window.innerHeight || 800) });
                }}
                onPointerUp={() => {
                    if (drag.current === null) return;
                    drag.current = null;
                    if (active !== undefined) sendLayoutSync(active.sessionId);
                }}
            />
            <div className="mivora-bottom-runner-bar" style={{ display: "flex", alignItems: "center", gap: 4, padding: "0 6px", flex: "0 0 auto" }}>
                <div role="tablist" style={{ display: "flex", gap: 2, flex: 1, overflowX: "auto" }}>
                    {tabs.map((tab) => (
                        <div
                            key={tab.id}
                            role="tab"
                            tabIndex={0}
                            aria-selected={tab.id === active?.id}
                            data-runner-tab={tab.commandId}
                            data-runner-session={tab.sessionId}
                            data-runner-status={tab.status}
                            data-runner-exit={tab.exitCode ?? ""}
                            style={{ padding: "2px 8px", cursor: "pointer", fontWeight: tab.id === active?.id ? 600 : 400, whiteSpace: "nowrap" }}
                            onClick={() => useBottomRunner.setState((state) => ({ activeTabIdByProject: { ...state.activeTabIdByProject, [tab.projectPath]: tab.id } }))}
                        >
                            {STATUS_MARKS[tab.status]} {tab.commandLabel}
                            {tab.exitCode !== null && tab.status === "error" ? ` (${tab.exitCode})` : ""}
                            <span
                                role="button"
                                aria-label={t("bottomRunner.closeRun")}
                                data-runner-close={tab.commandId}
                                style={{ marginLeft: 6 }}
                                onClick={(event) => {
                                    event.stopPropagation();
                                    void runner.closeTab(tab.projectPath, tab.id);
                                }}
                            >
                                ×
                            </span>
                        </div>
                    ))}
                </div>
                <ToolbarSwitch on={autoScroll} title={t("bottomRunner.autoScroll")} action="auto-scroll" onClick={() => useBottomRunner.setState({ autoScroll: !autoScroll })}>
                    ⤓
                </ToolbarSwitch>
                <ToolbarSwitch on={wordWrap} title={t("bottomRunner.wordWrap")} action="word-wrap" onClick={() => setRunnerPreferences({ wordWrap: !wordWrap })}>
                    ↩
                </ToolbarSwitch>
                <ToolbarSwitch on={colorizeLogs} title={t("bottomRunner.colorizeLogs")} action="colorize" onClick={() => setRunnerPreferences({ colorizeLogs: !colorizeLogs })}>
                    🎨
                </ToolbarSwitch>
                <Tooltip title={t("bottomRunner.search")}>
                    <Button size="small" type="text" aria-label={t("bottomRunner.search")} data-runner-action="search" disabled={active === undefined} onClick={() => active !== undefined && openRunnerSearch(active.sessionId)}>
                        🔍
                    </Button>
                </Tooltip>
                <ToolbarSwitch
                    on={maximized}
                    title={t(maximized ? "bottomRunner.restoreSize" : "bottomRunner.maximize")}
                    action="maximize"
                    onClick={() => {
                        useBottomRunner.setState({ maximized: !maximized });
                        if (active !== undefined) sendLayoutSync(active.sessionId);
                    }}
                >
                    {maximized ? "▭" : "▢"}
                </ToolbarSwitch>
                {active !== undefined && isLive(active) && (
                    <Tooltip title={t("bottomRunner.stop")}>
                        <Button size="small" aria-label={t("bottomRunner.stop")} data-runner-action="stop" onClick={() => void runner.stop(active.projectPath, active.id)}>
                            ■
                        </Button>
                    </Tooltip>
                )}
                <Tooltip title={t("bottomRunner.clearFinished")}>
                    <Button size="small" aria-label={t("bottomRunner.clearFinished")} data-runner-action="clear" onClick={() => projectPath !== null && runner.clearFinished(projectPath)}>
                        ⌫
                    </Button>
                </Tooltip>
                <Tooltip title={t("bottomRunner.close")}>
                    <Button size="small" aria-label={t("bottomRunner.close")} data-runner-action="close" onClick={() => useBottomRunner.setState({ open: false, maximized: false })}>
                        ✕
                    </Button>
                </Tooltip>
            </div>
            {active !== undefined && <RunnerSearchBar sessionId={active.sessionId} />}
            <div className="mivora-bottom-runner-views" style={{ flex: 1, minHeight: 0, position: "relative", overflowX: wordWrap ? "hidden" : "auto", overflowY: "hidden" }}>
                {tabs.length === 0 && (
                    <div data-runner-empty style={{ padding: 8, opacity: 0.75 }}>
                        {t("bottomRunner.noActiveRun")}
                    </div>
                )}
                {allTabs.map((tab) => (
                    <div
                        key={tab.id}
                        data-runner-view={tab.commandId}
                        style={{ position: "absolute", top: 0, bottom: 0, left: 0, ...(wordWrap ? { right: 0 } : { width: `max(100%, ${UNWRAPPED_WIDTH_CH}ch)` }), display: runnerShown(tab.id) ? "flex" : "none" }}
                    >
                        <RunnerTerminal
                            tab={tab}
                            visible={runnerShown(tab.id)}
                            archive={archive}
                            onExit={(code) => runner.exited(tab.projectPath, tab.id, code)}
                            onClose={() => void runner.closeTab(tab.projectPath, tab.id)}
                        />
                    </div>
                ))}
            </div>
        </div>
    );
}

/** Without word wrap a run's terminal is this wide (in character widths of the panel's font) and
 * the panel scrolls sideways, so long log lines stay on one row. */
const UNWRAPPED_WIDTH_CH = 320;

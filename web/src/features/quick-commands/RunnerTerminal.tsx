// One run's terminal in the bottom runner: the terminal view with the log colouriser in front of
// its output, the log search, auto-scroll, and its place in the output archive (a finished run
// kept hidden gives up its view; shown again, a fresh view gets the saved screen back).
import { SearchAddon } from "@xterm/addon-search";
import type { IDisposable, Terminal } from "@xterm/xterm";
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useTerminalAppearance } from "../../app/appStores";
import { captureTerminalSnapshot, restoreTerminalSnapshot, SNAPSHOT_MAX_BYTES } from "../../terminal/terminalSnapshot";
import { TerminalView, type TerminalOutputFilter } from "../../terminal/TerminalView";
import type { OutputWrite } from "../../terminal/outputStage";
import { patchRunnerSearch, useBottomRunner } from "./bottomRunner";
import { ColorizingOutput } from "./logColorizer";
import type { RunnerOutputArchive } from "./runnerArchive";
import { isLive, type RunnerTab } from "./runnerTabs";

/** Bytes a cell is taken to need in a saved screen (its character and a share of colour codes). */
const BYTES_PER_CELL = 4;

const SEARCH_DECORATIONS = {
    matchBackground: "#5c4a00",
    activeMatchBackground: "#b07d00",
    matchOverviewRuler: "#b0a040",
    activeMatchColorOverviewRuler: "#ffb000",
};

export interface RunnerTerminalProps {
    tab: RunnerTab;
    /** The run's tab is the one shown, in an open runner of the window's project. */
    visible: boolean;
    archive: RunnerOutputArchive;
    onExit(code: number | null): void;
    onClose(): void;
}

export function RunnerTerminal({ tab, visible, archive, onExit, onClose }: RunnerTerminalProps) {
    const { t } = useTranslation();
    const appearance = useTerminalAppearance();
    const { sessionId } = tab;
    const state = useSyncExternalStore(
        useCallback((listener: () => void) => archive.subscribe(listener), [archive]),
        () => archive.state(sessionId),
    );
    const phase = state?.phase ?? "live";
    const exited = !isLive(tab);

    useEffect(() => archive.update(sessionId, { visible }), [archive, sessionId, visible]);
    useEffect(() => archive.update(sessionId, { exited }), [archive, sessionId, exited]);

    // The colouriser of the current view, switched with the runner's setting.
    const colorizer = useRef<ColorizingOutput | null>(null);
    const outputFilter = useCallback((next: OutputWrite): TerminalOutputFilter => {
        const stage = new ColorizingOutput(next);
        stage.enabled = useBottomRunner.getState().colorizeLogs;
        colorizer.current = stage;
        return stage;
    }, []);
    useEffect(
        () =>
            useBottomRunner.subscribe((current, previous) => {
                if (current.colorizeLogs !== previous.colorizeLogs && colorizer.current !== null) colorizer.current.enabled = current.colorizeLogs;
            }),
        [],
    );

    // The emulator of the current view: search, auto-scroll, archive registration and restore.
    const search = useRef<SearchAddon | null>(null);
    const cleanup = useRef<Array<() => void>>([]);
    const onEmulator = useCallback(
        (term: Terminal | null) => {
            for (const undo of cleanup.current.splice(0)) undo();
            search.current = null;
            if (term === null) return;
            const addon = new SearchAddon();
            term.loadAddon(addon);
            search.current = addon;
            const subscriptions: IDisposable[] = [
                addon.onDidChangeResults(({ resultIndex, resultCount }) => patchRunnerSearch(sessionId, () => ({ resultIndex, resultCount }))),
                term.onWriteParsed(() => {
                    if (useBottomRunner.getState().autoScroll) term.scrollToBottom();
                }),
            ];
            const unregister = archive.register(sessionId, {
                capture: () => captureTerminalSnapshot(term, { maxBytes: SNAPSHOT_MAX_BYTES }),
                estimatedBytes: () => term.buffer.normal.length * term.cols * BYTES_PER_CELL,
            });
            cleanup.current.push(() => {
                for (const subscription of subscriptions) subscription.dispose();
                unregister();
            });
            const saved = archive.state(sessionId)?.snapshot ?? null;
            if (saved !== null) {
                restoreTerminalSnapshot(term, saved).then(
                    () => archive.restored(sessionId),
                    (error: unknown) => console.warn("Could not write the restored runner output:", error),
                );
            }
        },
        [archive, sessionId],
    );
    useEffect(() => () => onEmulator(null), [onEmulator]);

    // Searches when asked: typing searches on from the current match, the buttons and Enter move.
    const query = useBottomRunner((s) => s.searchBySession[sessionId]?.query ?? "");
    const request = useBottomRunner((s) => s.searchBySession[sessionId]?.request ?? 0);
    const searchOpen = useBottomRunner((s) => s.searchBySession[sessionId]?.open ?? false);
    const lastRequest = useRef(request);
    useEffect(() => {
        const addon = search.current;
        if (addon === null) return;
        if (!searchOpen || query === "") {
            addon.clearDecorations();
            patchRunnerSearch(sessionId, () => ({ resultIndex: -1, resultCount: 0 }));
            return;
        }
        const moved = request !== lastRequest.current;
        lastRequest.current = request;
        const direction = useBottomRunner.getState().searchBySession[sessionId]?.direction ?? "next";
        const found = moved && direction === "previous" ? addon.findPrevious(query, { decorations: SEARCH_DECORATIONS }) : addon.findNext(query, { incremental: !moved, decorations: SEARCH_DECORATIONS });
        if (!found) patchRunnerSearch(sessionId, () => ({ resultIndex: -1, resultCount: 0 }));
    }, [query, request, searchOpen, sessionId]);

    if (phase === "archived" || phase === "loading" || phase === "restore-error") {
        const key = phase === "restore-error" ? (state?.error ?? "bottomRunner.restoreOutputFailed") : "bottomRunner.restoringOutput";
        return (
            <div className="mivora-runner-archived" data-runner-archive={phase} style={{ padding: 8, opacity: 0.8 }}>
                {phase === "archived" ? t("bottomRunner.archivedOutput") : t(key)}
            </div>
        );
    }
    return (
        <div data-runner-archive={phase} data-runner-archive-error={state?.error ?? ""} style={{ display: "flex", flexDirection: "column", flex: 1, minWidth: 0, minHeight: 0 }}>
            {state?.error != null && (
                <div className="mivora-runner-archive-error" role="status" style={{ padding: "2px 8px", opacity: 0.8 }}>
                    {t(state.error)}
                </div>
            )}
            <div style={{ flex: 1, minHeight: 0, display: "flex" }}>
            <TerminalView
                sessionId={sessionId}
                projectPath={tab.projectPath}
                active={tab.status === "running"}
                focused={false}
                {...appearance}
                outputFilter={outputFilter}
                onEmulator={onEmulator}
                onExit={onExit}
                onClose={onClose}
            />
            </div>
        </div>
    );
}

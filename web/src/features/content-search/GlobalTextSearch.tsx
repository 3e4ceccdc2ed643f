// The floating search-in-files panel: query, options (Alt+C, Alt+W, Alt+R), a file filter, the
// results grouped by file as they arrive, a preview of the selected match's file, and opening a
// match at its place. The search lifecycle is GlobalTextSearchSession's; this draws it.
//
// GlobalTextSearchHost opens the panel on the `globalTextSearch` shortcut and on the window event
// "mivora:open-global-text-search" {scopePath}.
import { Button, Input, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, listen } from "../../bridge";
import { useShortcut } from "../../app/useShortcut";
import { fileCommands, openInAssociatedApplication } from "../file-views/fileCommands";
import { showToast } from "../../toast/showToast";
import { FILE_NAVIGATION_EVENT, OPEN_GLOBAL_TEXT_SEARCH_EVENT, matchKey, matchLineParts, splitFilterPatterns, type ContentSearchBatch, type ContentSearchMatch } from "./globalTextSearchModel";
import { GlobalTextSearchSession, type SessionView } from "./globalTextSearchSession";
import "./globalTextSearch.css";

const MIN_WIDTH = 640;
const MIN_HEIGHT = 360;

export interface FileNavigation {
    path: string;
    lineNumber: number;
    startColumn: number;
    endLineNumber: number;
    endColumn: number;
}

/** Asks the file views to show a place in a file. */
export function requestFileNavigation(navigation: FileNavigation): void {
    window.dispatchEvent(new CustomEvent(FILE_NAVIGATION_EVENT, { detail: navigation }));
}

export function clampSplit(percent: number): number {
    return Math.max(20, Math.min(80, percent));
}

export function GlobalTextSearchHost({ projectPath, onOpenFile }: { projectPath: string; onOpenFile(path: string): void }) {
    const [open, setOpen] = useState<{ scopePath: string | null } | null>(null);
    useShortcut("globalTextSearch", () => setOpen({ scopePath: null }));
    useEffect(() => {
        const handler = (event: Event) => {
            const detail = (event as CustomEvent<{ scopePath?: string | null } | undefined>).detail;
            setOpen({ scopePath: detail?.scopePath ?? null });
        };
        window.addEventListener(OPEN_GLOBAL_TEXT_SEARCH_EVENT, handler);
        return () => window.removeEventListener(OPEN_GLOBAL_TEXT_SEARCH_EVENT, handler);
    }, []);
    if (open === null) return null;
    return <GlobalTextSearch key={open.scopePath ?? ""} projectPath={projectPath} scopePath={open.scopePath} onOpenFile={onOpenFile} onClose={() => setOpen(null)} />;
}

export function GlobalTextSearch({
    projectPath,
    scopePath,
    onOpenFile,
    onClose,
}: {
    projectPath: string;
    scopePath: string | null;
    onOpenFile(path: string): void;
    onClose(): void;
}) {
    const { t } = useTranslation();
    const [query, setQuery] = useState("");
    const [caseSensitive, setCaseSensitive] = useState(false);
    const [wholeWord, setWholeWord] = useState(false);
    const [useRegex, setUseRegex] = useState(false);
    const [filter, setFilter] = useState("");
    const [view, setView] = useState<SessionView | null>(null);
    const [selected, setSelected] = useState<ContentSearchMatch | null>(null);
    const [preview, setPreview] = useState<{ path: string; lines: string[] } | "unavailable" | null>(null);
    const [split, setSplit] = useState(42);
    const [box, setBox] = useState(() => initialBox());
    const session = useMemo(
        () =>
            new GlobalTextSearchSession({
                invoke: (cmd, args) => invoke(cmd, args),
                newId: () => crypto.randomUUID(),
                setTimer: (fn, ms) => setTimeout(fn, ms),
                clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
                onChange: setView,
            }),
        [],
    );
    const inputRef = useRef<HTMLInputElement | null>(null);

    useEffect(() => {
        let stop: (() => void) | null = null;
        let live = true;
        void listen<ContentSearchBatch>("content-search-batch", (batch) => session.receiveBatch(batch)).then((unlisten) => {
            if (live) stop = unlisten;
            else unlisten();
        });
        setTimeout(() => inputRef.current?.focus(), 10);
        return () => {
            live = false;
            stop?.();
            session.close();
        };
    }, [session]);

    useEffect(() => {
        session.update({ projectPath, scopePath, query, caseSensitive, wholeWord, useRegex, includePatterns: splitFilterPatterns(filter) });
        setSelected(null);
    }, [session, projectPath, scopePath, query, caseSensitive, wholeWord, useRegex, filter]);

    useEffect(() => {
        if (selected === null) {
            setPreview(null);
            return;
        }
        let live = true;
        fileCommands.readText(projectPath, selected.path).then(
            (content) => {
                if (!live) return;
                setPreview(content.kind === "text" ? { path: selected.path, lines: content.content.split(/\r?\n/) } : "unavailable");
            },
            () => live && setPreview("unavailable"),
        );
        return () => {
            live = false;
        };
    }, [projectPath, selected?.path]); // eslint-disable-line react-hooks/exhaustive-deps

    const openMatch = (m: ContentSearchMatch) => {
        onOpenFile(m.path);
        requestFileNavigation({ path: m.path, lineNumber: m.lineNumber, startColumn: m.startColumn, endLineNumber: m.endLineNumber, endColumn: m.endColumn });
    };

    const onKeyDown = (event: ReactKeyboardEvent) => {
        if (event.key === "Escape") {
            onClose();
            return;
        }
        if (!event.altKey) return;
        const key = event.key.toLowerCase();
        if (key === "c") setCaseSensitive((v) => !v);
        else if (key === "w") setWholeWord((v) => !v);
        else if (key === "r") setUseRegex((v) => !v);
        else return;
        event.preventDefault();
    };

    const startMove = (event: ReactPointerEvent) => {
        const start = { x: event.clientX, y: event.clientY, left: box.left, top: box.top };
        const move = (e: PointerEvent) => setBox((b) => keepInside({ ...b, left: start.left + e.clientX - start.x, top: start.top + e.clientY - start.y }));
        const up = () => {
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", up);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
    };
    const startSplit = (event: ReactPointerEvent) => {
        const body = (event.currentTarget as HTMLElement).parentElement;
        if (body === null) return;
        const rect = body.getBoundingClientRect();
        const move = (e: PointerEvent) => setSplit(clampSplit(((e.clientX - rect.left) / rect.width) * 100));
        const up = () => {
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", up);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
    };

    const status = view?.status ?? "idle";
    const files = view?.results.files ?? [];
    const summary = view?.summary ?? null;
    return (
        <div
            className="mivora-global-search"
            data-global-search=""
            data-search-status={status}
            data-search-backend={summary?.backend ?? ""}
            style={{ left: box.left, top: box.top, width: box.width, height: box.height }}
            onKeyDown={onKeyDown}
            role="dialog"
        >
            <div className="mivora-global-search-header" onPointerDown={startMove}>
                <span>{scopePath === null ? t("globalSearch.entireProject") : t("globalSearch.directoryScope", { path: scopePath })}</span>
                <Button size="small" type="text" onClick={onClose} aria-label={t("globalSearch.close")}>
                    ×
                </Button>
            </div>
            <div className="mivora-global-search-inputs">
                <Input ref={(el) => {
                    inputRef.current = el?.input ?? null;
                }} data-global-search-query="" placeholder={t("globalSearch.placeholder")} value={query} onChange={(e) => setQuery(e.target.value)} />
                <Tooltip title={t("globalSearch.caseSensitive")}>
                    <Button size="small" type={caseSensitive ? "primary" : "default"} data-option="case" onClick={() => setCaseSensitive((v) => !v)}>
                        Aa
                    </Button>
                </Tooltip>
                <Tooltip title={t("globalSearch.wholeWord")}>
                    <Button size="small" type={wholeWord ? "primary" : "default"} data-option="word" onClick={() => setWholeWord((v) => !v)}>
                        ab
                    </Button>
                </Tooltip>
                <Tooltip title={t("globalSearch.regex")}>
                    <Button size="small" type={useRegex ? "primary" : "default"} data-option="regex" onClick={() => setUseRegex((v) => !v)}>
                        .*
                    </Button>
                </Tooltip>
                <Input data-global-search-filter="" placeholder={t("globalSearch.filterPlaceholder")} value={filter} onChange={(e) => setFilter(e.target.value)} />
            </div>
            <div className="mivora-global-search-status" data-global-search-summary="">
                {status === "searching" && t("globalSearch.searching")}
                {status === "error" && <span className="mivora-global-search-error">{view?.error}</span>}
                {status === "done" && summary !== null && (summary.matchCount === 0 ? t("globalSearch.noResults") : t("globalSearch.summary", { files: summary.matchedFiles, matches: summary.matchCount }))}
            </div>
            <div className="mivora-global-search-body">
                <div className="mivora-global-search-results" style={{ width: `${split}%` }}>
                    {files.map((file) => (
                        <div key={file.path} className="mivora-global-search-file" data-result-file={file.relativePath}>
                            <div className="mivora-global-search-file-name" title={file.path}>
                                {file.relativePath} <span className="mivora-global-search-count">{file.matches.length}</span>
                            </div>
                            {file.matches.map((m) => {
                                const parts = matchLineParts(m);
                                const key = matchKey(m);
                                return (
                                    <div
                                        key={key}
                                        className={`mivora-global-search-match${selected !== null && matchKey(selected) === key ? " selected" : ""}`}
                                        data-result-line={m.lineNumber}
                                        onClick={() => setSelected(m)}
                                        onDoubleClick={() => openMatch(m)}
                                    >
                                        <span className="mivora-global-search-line">{m.lineNumber}</span>
                                        {parts.leadingEllipsis && "…"}
                                        {parts.before}
                                        <mark>{parts.marked}</mark>
                                        {parts.after}
                                        {parts.trailingEllipsis && "…"}
                                    </div>
                                );
                            })}
                        </div>
                    ))}
                </div>
                <div
                    className="mivora-global-search-splitter"
                    role="separator"
                    tabIndex={0}
                    onPointerDown={startSplit}
                    onKeyDown={(e) => {
                        if (e.key === "ArrowLeft") setSplit((s) => clampSplit(s - 2));
                        else if (e.key === "ArrowRight") setSplit((s) => clampSplit(s + 2));
                    }}
                />
                <div className="mivora-global-search-preview" data-global-search-preview="">
                    {preview === "unavailable" && <span>{t("globalSearch.previewUnavailable")}</span>}
                    {preview !== null && preview !== "unavailable" && selected !== null && (
                        <>
                            <div className="mivora-global-search-preview-actions">
                                <Button size="small" onClick={() => openMatch(selected)}>
                                    {t("globalSearch.openMatch")}
                                </Button>
                                <Button
                                    size="small"
                                    onClick={() => void openInAssociatedApplication(selected.path).catch(() => showToast.error(t("fileTabs.openFailed")))}
                                >
                                    {t("globalSearch.openWithApplication")}
                                </Button>
                            </div>
                            <pre>
                                {preview.lines.map((line, i) => (
                                    <div key={i} className={i + 1 >= selected.lineNumber && i + 1 <= selected.endLineNumber ? "hit" : undefined}>
                                        <span className="mivora-global-search-line">{i + 1}</span>
                                        {line}
                                    </div>
                                ))}
                            </pre>
                        </>
                    )}
                </div>
            </div>
        </div>
    );
}

interface Box {
    left: number;
    top: number;
    width: number;
    height: number;
}

function initialBox(): Box {
    const w = typeof window === "undefined" ? 1280 : window.innerWidth;
    const h = typeof window === "undefined" ? 800 : window.innerHeight;
    const width = Math.min(Math.max(MIN_WIDTH, Math.round(w * 0.7)), w - 16);
    const height = Math.min(Math.max(MIN_HEIGHT, Math.round(h * 0.7)), h - 16);
    return keepInside({ left: Math.round((w - width) / 2), top: Math.round((h - height) / 4), width, height });
}

/** Kept 8 px inside the window. */
export function keepInside(box: Box, w = typeof window === "undefined" ? 1280 : window.innerWidth, h = typeof window === "undefined" ? 800 : window.innerHeight): Box {
    const width = Math.min(box.width, w - 16);
    const height = Math.min(box.height, h - 16);
    return {
        width,
        height,
        left: Math.max(8, Math.min(box.left, w - 8 - width)),
        top: Math.max(8, Math.min(box.top, h - 8 - height)),
    };
}

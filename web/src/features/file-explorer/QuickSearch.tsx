// The title bar's file-name finder: an empty query lists open tabs, recent picks and the root's
// entries; a query asks the back end's name search after 120 ms of quiet. Enter opens a file as
// a kept tab (and remembers it) or reveals a folder in the explorer.
import { SearchOutlined } from "@ant-design/icons";
import { Modal } from "antd";
import { Fragment, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useShortcut } from "../../app/useShortcut";
import { errorText } from "../../core/errorText";
import { explorerCommands, type ExplorerCommands } from "./explorerCommands";
import { changedFilePaths, emptyQueryEntries, GIT_STATUS_SNAPSHOT_EVENT, loadRecentPicks, matchRanges, rememberPick, RESULT_LIMIT, type QuickEntry } from "./quickSearchModel";
import { samePath } from "./explorerModel";
import "./quickSearch.css";

const QUERY_DELAY_MS = 120;

export interface QuickSearchProps {
    projectPath: string | null;
    /** File tabs, most recently activated first. */
    openFilePaths: string[];
    /** The changed files; by default those of the window's latest git status of the project. */
    changedPaths?: string[];
    onOpenFile(path: string): void;
    onRevealFolder(path: string): void;
    commands?: ExplorerCommands;
}

function Highlighted({ name, query }: { name: string; query: string }) {
    const ranges = matchRanges(name, query);
    if (ranges.length === 0) return <>{name}</>;
    const parts: React.ReactNode[] = [];
    let last = 0;
    ranges.forEach(([start, end], index) => {
        if (start > last) parts.push(<Fragment key={`t${index}`}>{name.slice(last, start)}</Fragment>);
        parts.push(<mark key={`m${index}`}>{name.slice(start, end)}</mark>);
        last = end;
    });
    if (last < name.length) parts.push(<Fragment key="rest">{name.slice(last)}</Fragment>);
    return <>{parts}</>;
}

/** The changed files of the project from the git status refreshes the window publishes. */
function usePublishedChanges(projectPath: string | null): string[] {
    const [changes, setChanges] = useState<{ projectPath: string; paths: string[] } | null>(null);
    useEffect(() => {
        const onSnapshot = (event: Event) => {
            const detail = (event as CustomEvent<{ projectPath?: string; statuses?: Array<{ path: string; statusType: string }> }>).detail;
            if (typeof detail?.projectPath !== "string" || !Array.isArray(detail.statuses)) return;
            setChanges({ projectPath: detail.projectPath, paths: changedFilePaths(detail.projectPath, detail.statuses) });
        };
        window.addEventListener(GIT_STATUS_SNAPSHOT_EVENT, onSnapshot);
        return () => window.removeEventListener(GIT_STATUS_SNAPSHOT_EVENT, onSnapshot);
    }, []);
    return projectPath !== null && changes !== null && samePath(changes.projectPath, projectPath) ? changes.paths : [];
}

export function QuickSearch(props: QuickSearchProps) {
    const { t } = useTranslation();
    const commands = props.commands ?? explorerCommands;
    const [open, setOpen] = useState(false);
    const [query, setQuery] = useState("");
    const [entries, setEntries] = useState<QuickEntry[]>([]);
    const [selected, setSelected] = useState(0);
    const [error, setError] = useState<string | null>(null);
    const input = useRef<HTMLInputElement>(null);
    const serial = useRef(0);
    const { projectPath } = props;
    const published = usePublishedChanges(projectPath);
    const changedPaths = props.changedPaths ?? published;

    useShortcut("searchEverywhere", () => setOpen(true));

    useEffect(() => {
        if (!open) return;
        const timer = window.setTimeout(() => input.current?.focus(), 10);
        return () => window.clearTimeout(timer);
    }, [open]);

    useEffect(() => {
        if (!open || projectPath === null) return;
        const mine = ++serial.current;
        setError(null);
        const trimmed = query.trim();
        if (trimmed === "") {
            void commands
                .list(projectPath, null)
                .then((listing) => listing.entries, () => [])
                .then((root) => {
                    if (mine !== serial.current) return;
                    setEntries(emptyQueryEntries(props.openFilePaths, loadRecentPicks(window.localStorage, projectPath), changedPaths, root));
                    setSelected(0);
                });
            return;
        }
        const timer = window.setTimeout(() => {
            commands.search(projectPath, trimmed).then(
                (found) => {
                    if (mine !== serial.current) return;
                    setEntries(found.slice(0, RESULT_LIMIT).map((entry) => ({ path: entry.path, name: entry.name, kind: entry.kind })));
                    setSelected(0);
                },
                (failure: unknown) => mine === serial.current && setError(errorText(failure)),
            );
        }, QUERY_DELAY_MS);
        return () => window.clearTimeout(timer);
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [open, query, projectPath, commands]);

    const close = () => {
        setOpen(false);
        setQuery("");
        setEntries([]);
    };

    const choose = (entry: QuickEntry | undefined) => {
        if (entry === undefined || projectPath === null) return;
        close();
        if (entry.kind === "file") {
            rememberPick(window.localStorage, projectPath, entry.path);
            props.onOpenFile(entry.path);
        } else props.onRevealFolder(entry.path);
    };

    const move = (step: number) => setSelected((current) => (entries.length === 0 ? 0 : (current + step + entries.length) % entries.length));

    return (
        <>
            <button type="button" className="mivora-quick-search-button" data-action="quick-search" aria-label={t("titleBar.quickSearch")} title={t("titleBar.quickSearch")} onClick={() => setOpen(true)}>
                <SearchOutlined />
            </button>
            <Modal open={open} onCancel={close} footer={null} closable={false} width={560} destroyOnHidden className="mivora-quick-search" style={{ top: 64 }}>
                <input
                    ref={input}
                    className="mivora-quick-search-input"
                    placeholder={t("titleBar.quickSearchPlaceholder")}
                    value={query}
                    data-quick-search-input=""
                    onChange={(event) => setQuery(event.target.value)}
                    onKeyDown={(event) => {
                        if (event.nativeEvent.isComposing) return;
                        if (event.key === "ArrowDown" || (event.key === "Tab" && !event.shiftKey)) {
                            event.preventDefault();
                            move(1);
                        } else if (event.key === "ArrowUp" || (event.key === "Tab" && event.shiftKey)) {
                            event.preventDefault();
                            move(-1);
                        } else if (event.key === "Enter") {
                            event.preventDefault();
                            choose(entries[selected]);
                        } else if (event.key === "Escape") close();
                    }}
                />
                {projectPath === null ? (
                    <p className="mivora-quick-search-empty">{t("titleBar.quickSearchNoProject")}</p>
                ) : error !== null ? (
                    <p className="mivora-quick-search-empty" role="alert">{error}</p>
                ) : entries.length === 0 ? (
                    <p className="mivora-quick-search-empty">{query.trim() === "" ? t("titleBar.quickSearchRecentEmpty") : t("titleBar.quickSearchEmpty")}</p>
                ) : (
                    <ul className="mivora-quick-search-list" role="listbox">
                        {entries.map((entry, index) => (
                            <li
                                key={entry.path}
                                role="option"
                                aria-selected={index === selected}
                                data-path={entry.path}
                                onMouseEnter={() => setSelected(index)}
                                onClick={() => choose(entry)}
                            >
                                <span className="mivora-quick-search-name"><Highlighted name={entry.name} query={query} /></span>
                                <span className="mivora-quick-search-path">{entry.path}</span>
                            </li>
                        ))}
                    </ul>
                )}
            </Modal>
        </>
    );
}

export default QuickSearch;

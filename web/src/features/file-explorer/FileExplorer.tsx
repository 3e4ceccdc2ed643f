// The project's file tree in the sidebar: folders expand one level at a time (each a listing),
// with selection, keyboard moves, inline rename and creation, delete to the trash, the explorer's
// own clipboard (copy or cut, then paste), files copied in from outside (the system clipboard or a
// drop from the desktop, through the external-copy dialog), a marquee selection on empty space,
// rows dragged out onto a terminal, per-type icons and each file's git status letter.
import { OPEN_GLOBAL_TEXT_SEARCH_EVENT } from "../content-search/globalTextSearchModel";
import { Dropdown, Modal, type MenuProps } from "antd";
import { FileAddOutlined, FolderAddOutlined, AimOutlined, ReloadOutlined, ShrinkOutlined, RightOutlined, DownOutlined, LoadingOutlined } from "@ant-design/icons";
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import { appStore } from "../../app/appStores";
import { openInExplorer } from "../file-manager-menu/commands";
import { openGitFileHistory } from "../git/gitFileHistory";
import { openInAssociatedApplication } from "../file-views/fileCommands";
import type { GitFileStatus } from "../git/gitStatusModel";
import { AGENT_FILES_MIME } from "../terminal-extras/insertedText";
import { fileUriToPath } from "../terminal-extras/terminalLinks";
import { ExternalCopyDialog, type ExternalCopyChoice, type ExternalCopyRequest } from "./ExternalCopyDialog";
import { ExplorerIcon } from "./ExplorerIcon";
import { gitLettersByPath, iconKindFor } from "./explorerLooks";
import { explorerCommands, type ExplorerCommands } from "./explorerCommands";
import {
    baseName, dropFolderOf, edgeScrollStep, isInside, isValidEntryName, loadExpandedPaths, marqueeSelection, normalizeExplorerPath, parentOf, rangeBetween, rowsInBand, samePath, saveExpandedPaths, targetFolder, visibleRows,
    type FileTreeEntry, type TreeRow,
} from "./explorerModel";
import { useExplorerReveal } from "./revealStore";
import "./fileExplorer.css";

export interface FileExplorerProps {
    projectPath: string;
    projectName: string;
    /** The file of the focused tab, when it is a file tab. */
    activeFilePath?: string | null;
    onOpenFile(path: string, permanent: boolean): void;
    /** The window's git status of the project (paths relative to it). */
    gitStatuses?: readonly GitFileStatus[];
    commands?: ExplorerCommands;
    storage?: Pick<Storage, "getItem" | "setItem">;
}

const RELOAD_QUIET_MS = 500;
const DRAG_CLEAR_MS = 250;
const SCROLL_QUIET_MS = 1_500;


interface Marquee {
    startY: number;
    currentY: number;
    clientY: number;
    previous: string[];
    additive: boolean;
}

/** The paths of a drop from the desktop (a "text/uri-list" of file addresses); null when none. */
function droppedPaths(transfer: DataTransfer): string[] | null {
    const paths = transfer
        .getData("text/uri-list")
        .split(/\r?\n/)
        .map((line) => line.trim())
        .filter((line) => line !== "" && !line.startsWith("#"))
        .map(fileUriToPath);
    if (paths.length === 0 || paths.some((path) => path === null)) return null;
    return paths as string[];
}

type Editing = { mode: "rename"; path: string } | { mode: "create"; kind: "file" | "directory"; parentPath: string };

export function FileExplorer(props: FileExplorerProps) {
    const { t } = useTranslation();
    const { projectPath } = props;
    const commands = props.commands ?? explorerCommands;
    const storage = props.storage ?? window.localStorage;
    const root = normalizeExplorerPath(projectPath);
    const [rootEntries, setRootEntries] = useState<FileTreeEntry[]>([]);
    const [children, setChildren] = useState<Map<string, FileTreeEntry[]>>(new Map());
    const [expanded, setExpanded] = useState<Set<string>>(new Set());
    const [loading, setLoading] = useState<Set<string>>(new Set());
    const [selection, setSelection] = useState<string[]>([]);
    const [focused, setFocused] = useState<string | null>(null);
    const [anchor, setAnchor] = useState<string | null>(null);
    const [clipboard, setClipboard] = useState<{ paths: string[]; mode: "copy" | "cut" }>({ paths: [], mode: "copy" });
    const [editing, setEditing] = useState<Editing | null>(null);
    const [draft, setDraft] = useState("");
    const [externalCopy, setExternalCopy] = useState<ExternalCopyRequest | null>(null);
    const [dropFolder, setDropFolder] = useState<string | null>(null);
    const [marquee, setMarquee] = useState<Marquee | null>(null);
    const marqueeRef = useRef<Marquee | null>(null);
    marqueeRef.current = marquee;
    const dragging = useRef(false);
    const dragClear = useRef<number | undefined>(undefined);
    const lastUserScroll = useRef(0);
    const tree = useRef<HTMLDivElement>(null);
    const busy = useRef(false);
    const expandedRef = useRef(expanded);
    expandedRef.current = expanded;

    const rows = useMemo(() => visibleRows(rootEntries, children, expanded, loading), [rootEntries, children, expanded, loading]);
    const gitLetters = useMemo(() => gitLettersByPath(projectPath, props.gitStatuses ?? []), [projectPath, props.gitStatuses]);
    const entryOf = (path: string | null) => (path === null ? undefined : rows.find((row) => samePath(row.entry.path, path))?.entry);

    const persist = useCallback((next: Set<string>) => saveExpandedPaths(storage, projectPath, [...next]), [storage, projectPath]);

    const listFolder = useCallback(
        async (folder: string | null): Promise<boolean> => {
            const key = folder === null ? root : normalizeExplorerPath(folder);
            if (folder !== null) setLoading((current) => new Set(current).add(key));
            try {
                const listing = await commands.list(projectPath, folder);
                if (folder === null) setRootEntries(listing.entries);
                else setChildren((current) => new Map(current).set(key, listing.entries));
                return true;
            } catch (error) {
                if (folder === null) showToast.error(errorText(error));
                return false;
            } finally {
                if (folder !== null)
                    setLoading((current) => {
                        const next = new Set(current);
                        next.delete(key);
                        return next;
                    });
            }
        },
        [commands, projectPath, root],
    );

    const collapseFailed = useCallback(
        (folder: string) => {
            setExpanded((current) => {
                const next = new Set(current);
                next.delete(normalizeExplorerPath(folder));
                persist(next);
                return next;
            });
        },
        [persist],
    );

    /** Lists the root and every expanded folder again; folders whose listing fails collapse. */
    const reload = useCallback(async () => {
        await listFolder(null);
        for (const folder of [...expandedRef.current]) if (!(await listFolder(folder))) collapseFailed(folder);
    }, [listFolder, collapseFailed]);

    // The project opens: its root, then its stored expanded folders, one after another.
    useEffect(() => {
        setRootEntries([]);
        setChildren(new Map());
        setSelection([]);
        const stored = new Set(loadExpandedPaths(storage, projectPath).map(normalizeExplorerPath));
        setExpanded(stored);
        expandedRef.current = stored;
        void reload();
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [projectPath]);

    // Changes on disk reload the tree after 500 ms of quiet.
    useEffect(() => {
        let timer: number | undefined;
        let stop: (() => void) | null = null;
        let stopped = false;
        void listen<{ projectPath?: string }>("git:file-change", (payload) => {
            if (payload?.projectPath === undefined || !samePath(payload.projectPath, projectPath)) return;
            window.clearTimeout(timer);
            timer = window.setTimeout(() => void reload(), RELOAD_QUIET_MS);
        })
            .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
            .catch(() => undefined);
        return () => {
            stopped = true;
            stop?.();
            window.clearTimeout(timer);
        };
    }, [projectPath, reload]);

    const setOpen = async (entry: FileTreeEntry, open: boolean) => {
        const key = normalizeExplorerPath(entry.path);
        const next = new Set(expandedRef.current);
        if (open) next.add(key);
        else next.delete(key);
        expandedRef.current = next;
        setExpanded(next);
        persist(next);
        if (open && !children.has(key) && !(await listFolder(entry.path))) collapseFailed(entry.path);
    };

    /** Expands a path's folders, selects it and scrolls it into view. */
    const reveal = useCallback(
        async (path: string) => {
            if (!isInside(path, root) || samePath(path, root)) return;
            const folders: string[] = [];
            for (let folder = parentOf(path); !samePath(folder, root) && isInside(folder, root); folder = parentOf(folder)) folders.unshift(folder);
            const next = new Set(expandedRef.current);
            for (const folder of folders) {
                const key = normalizeExplorerPath(folder);
                if (!next.has(key)) {
                    next.add(key);
                    if (!(await listFolder(folder))) break;
                }
            }
            expandedRef.current = next;
            setExpanded(next);
            persist(next);
            setSelection([path]);
            setFocused(path);
            setAnchor(path);
            requestAnimationFrame(() => tree.current?.querySelector(`[data-path="${CSS.escape(path)}"]`)?.scrollIntoView({ block: "nearest" }));
        },
        [root, listFolder, persist],
    );

    const revealRequest = useExplorerReveal((state) => state.request);
    useEffect(() => {
        if (revealRequest !== null) void reveal(revealRequest.path);
    }, [revealRequest, reveal]);

    const lastActive = useRef<string | null>(null);
    useEffect(() => {
        const path = props.activeFilePath ?? null;
        if (path === null || path === lastActive.current || editing !== null || externalCopy !== null) return;
        if (dragging.current || marqueeRef.current !== null || Date.now() - lastUserScroll.current < SCROLL_QUIET_MS) return;
        lastActive.current = path;
        void reveal(path);
    }, [props.activeFilePath, reveal, editing, externalCopy]);

    const run = async (work: () => Promise<void>) => {
        if (busy.current) return;
        busy.current = true;
        try {
            await work();
        } finally {
            busy.current = false;
        }
    };

    const reloadFolder = async (folder: string) => {
        if (samePath(folder, root)) await listFolder(null);
        else await listFolder(folder);
    };

    const startCreate = (kind: "file" | "directory") => {
        const parentPath = targetFolder(entryOf(focused ?? selection[0] ?? null), root);
        const entry = entryOf(parentPath);
        if (entry !== undefined && !expanded.has(normalizeExplorerPath(parentPath))) void setOpen(entry, true);
        setDraft("");
        setEditing({ mode: "create", kind, parentPath });
    };

    const commitEditing = () =>
        run(async () => {
            if (editing === null) return;
            const name = draft.trim();
            if (editing.mode === "rename") {
                if (name === baseName(editing.path)) {
                    setEditing(null);
                    return;
                }
                if (!isValidEntryName(name)) {
                    showToast.warning(t("sidebar.invalidEntryName"));
                    return;
                }
                try {
                    const renamed = await commands.rename(projectPath, editing.path, name);
                    setEditing(null);
                    await reloadFolder(parentOf(editing.path));
                    setSelection([renamed]);
                    setFocused(renamed);
                } catch (error) {
                    showToast.error(errorText(error) || t("sidebar.resourceRenameFailed"));
                }
                return;
            }
            if (!isValidEntryName(name)) {
                showToast.warning(t("sidebar.invalidEntryName"));
                return;
            }
            try {
                const created = editing.kind === "file" ? await commands.createFile(projectPath, editing.parentPath, name) : await commands.createDirectory(projectPath, editing.parentPath, name);
                setEditing(null);
                await reloadFolder(editing.parentPath);
                setSelection([created]);
                setFocused(created);
                if (editing.kind === "file") props.onOpenFile(created, true);
            } catch (error) {
                showToast.error(errorText(error) || t(editing.kind === "file" ? "sidebar.resourceFileCreateFailed" : "sidebar.resourceFolderCreateFailed"));
            }
        });

    const deleteSelection = (paths: string[]) => {
        if (paths.length === 0 || paths.some((path) => samePath(path, root))) return;
        Modal.confirm({
            title: paths.length === 1 ? t("sidebar.resourceDeleteConfirm", { name: baseName(paths[0]) }) : t("sidebar.resourceDeleteConfirmMultiple", { count: paths.length }),
            okButtonProps: { danger: true },
            okText: t("sidebar.confirm"),
            cancelText: t("sidebar.cancel"),
            onOk: () =>
                run(async () => {
                    for (const path of paths) {
                        try {
                            await commands.remove(projectPath, path);
                        } catch (error) {
                            showToast.error(`${t("sidebar.resourceDeleteFailed")}: ${errorText(error)}`);
                            break;
                        }
                    }
                    await reload();
                    setSelection([]);
                    showToast.success(t("sidebar.resourceDeleted"));
                }),
        });
    };

    const copyToClipboard = (mode: "copy" | "cut", paths: string[]) => {
        if (paths.length === 0) return;
        setClipboard({ paths, mode });
        showToast.info(t(mode === "copy" ? "sidebar.selectionCopied" : "sidebar.selectionCut"));
    };

    const paste = (destination: string) =>
        run(async () => {
            if (clipboard.paths.length === 0 || editing !== null || externalCopy !== null) return;
            const moving = clipboard.mode === "cut";
            try {
                const created = moving ? await commands.move(projectPath, clipboard.paths, destination) : await commands.copy(projectPath, clipboard.paths, destination);
                if (moving) setClipboard({ paths: [], mode: "copy" });
                await reload();
                await reloadFolder(destination);
                setSelection(created);
                if (created[0] !== undefined) setFocused(created[0]);
                showToast.success(t(moving ? "sidebar.resourceMoveSuccess" : "sidebar.resourcePasteSuccess"));
            } catch (error) {
                showToast.error(`${t(moving ? "sidebar.resourceMoveFailed" : "sidebar.resourcePasteFailed")}: ${errorText(error)}`);
            }
        });

    const pasteFromSystem = (destination: string) =>
        run(async () => {
            let paths: string[];
            try {
                paths = await commands.readClipboardFiles();
            } catch {
                showToast.error(t("sidebar.clipboardFilesReadFailed"));
                return;
            }
            if (paths.length === 0) {
                showToast.warning(t("sidebar.clipboardFilesEmpty"));
                return;
            }
            setExternalCopy({ sources: paths, destination });
        });

    const copyFromElsewhere = (destination: string) =>
        run(async () => {
            let chosen: string | null;
            try {
                chosen = await commands.chooseExternalFile(t("sidebar.copyFromElsewhere"));
            } catch (error) {
                showToast.error(errorText(error));
                return;
            }
            if (chosen !== null) setExternalCopy({ sources: [chosen], destination });
        });

    const listNames = async (folder: string) => {
        const listing = await commands.list(projectPath, samePath(folder, root) ? null : folder);
        return listing.entries.map((entry) => entry.name);
    };

    const runExternalCopy = async (request: ExternalCopyRequest, choice: ExternalCopyChoice) => {
        let created: string[];
        try {
            created = await commands.copyExternal(projectPath, request.sources, choice.destination, choice.newName);
        } catch (error) {
            showToast.error(errorText(error));
            return;
        }
        setExternalCopy(null);
        showToast.success(t("sidebar.copyExternalSuccess"));
        let listed: FileTreeEntry[] = [];
        try {
            listed = (await commands.list(projectPath, samePath(choice.destination, root) ? null : choice.destination)).entries;
            if (samePath(choice.destination, root)) setRootEntries(listed);
            else setChildren((current) => new Map(current).set(normalizeExplorerPath(choice.destination), listed));
        } catch {
            // The tree reloads with the next change on disk.
        }
        setSelection(created);
        if (created[0] !== undefined) setFocused(created[0]);
        const only = created.length === 1 ? created[0]! : null;
        if (choice.openAfterCopy && only !== null && /\.[^./]+$/.test(baseName(only))) {
            const entry = listed.find((candidate) => samePath(candidate.path, only));
            if (entry === undefined || entry.kind === "file") props.onOpenFile(only, true);
        }
    };

    const copyPath = (path: string, relative: boolean) => {
        const text = relative ? normalizeExplorerPath(path).slice(root.length + 1) : path;
        navigator.clipboard.writeText(text).then(
            () => showToast.success(t("sidebar.copyPathSuccess")),
            (error: unknown) => showToast.error(t("sidebar.copyPathFailed", { error: errorText(error) })),
        );
    };

    const select = (path: string, event: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }) => {
        if (event.shiftKey && anchor !== null) setSelection(rangeBetween(rows, anchor, path));
        else if (event.ctrlKey || event.metaKey) {
            setSelection((current) => (current.some((item) => samePath(item, path)) ? current.filter((item) => !samePath(item, path)) : [...current, path]));
            setAnchor(path);
        } else {
            setSelection([path]);
            setAnchor(path);
        }
        setFocused(path);
    };

    const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
        if (editing !== null || (event.target as HTMLElement).tagName === "INPUT") return;
        const index = rows.findIndex((row) => focused !== null && samePath(row.entry.path, focused));
        const row = rows[index];
        const mod = event.ctrlKey || event.metaKey;
        const moveTo = (target: number) => {
            const next = rows[Math.max(0, Math.min(rows.length - 1, target))];
            if (next === undefined) return;
            if (event.shiftKey && anchor !== null) setSelection(rangeBetween(rows, anchor, next.entry.path));
            else {
                setSelection([next.entry.path]);
                setAnchor(next.entry.path);
            }
            setFocused(next.entry.path);
            tree.current?.querySelector(`[data-path="${CSS.escape(next.entry.path)}"]`)?.scrollIntoView({ block: "nearest" });
        };
        let handled = true;
        if (event.key === "ArrowDown") moveTo(index + 1);
        else if (event.key === "ArrowUp") moveTo(index < 0 ? 0 : index - 1);
        else if (event.key === "Home") moveTo(0);
        else if (event.key === "End") moveTo(rows.length - 1);
        else if (event.key === "ArrowRight" && row !== undefined) {
            if (row.entry.kind === "directory" && !row.expanded) void setOpen(row.entry, true);
            else if (row.expanded) moveTo(index + 1);
        } else if (event.key === "ArrowLeft" && row !== undefined) {
            if (row.expanded) void setOpen(row.entry, false);
            else if (row.depth > 0) moveTo(rows.findIndex((candidate) => samePath(candidate.entry.path, parentOf(row.entry.path))));
        } else if ((event.key === "Enter" || event.key === " ") && row !== undefined) {
            if (row.entry.kind === "directory") void setOpen(row.entry, !row.expanded);
            else props.onOpenFile(row.entry.path, event.key === "Enter");
        } else if (event.key === "F2" && row !== undefined) {
            setDraft(row.entry.name);
            setEditing({ mode: "rename", path: row.entry.path });
        } else if (mod && event.key.toLowerCase() === "a") setSelection(rows.map((candidate) => candidate.entry.path));
        else if (mod && event.key.toLowerCase() === "c") copyToClipboard("copy", selection);
        else if (mod && event.key.toLowerCase() === "x") copyToClipboard("cut", selection);
        else if (mod && event.key.toLowerCase() === "v") void paste(targetFolder(row?.entry, root));
        else if (event.key === "Delete" || event.key === "Backspace") deleteSelection(selection);
        else if (event.key === "Escape" && selection.length > 1 && focused !== null) setSelection([focused]);
        else handled = false;
        if (handled) event.preventDefault();
    };

    // ---- dragging rows out (onto a terminal) and files dropped in from the desktop ----------
    const onRowDragStart = (event: DragEvent<HTMLDivElement>, entry: FileTreeEntry) => {
        if (editing !== null) {
            event.preventDefault();
            return;
        }
        const paths = selection.some((path) => samePath(path, entry.path)) ? selection : [entry.path];
        const entries = paths.map((path) => entryOf(path) ?? entry).filter((candidate, index, all) => all.findIndex((other) => samePath(other.path, candidate.path)) === index);
        event.dataTransfer.setData(AGENT_FILES_MIME, JSON.stringify({ type: "mivora-agent-files", projectPath, entries: entries.map(({ path, kind, name }) => ({ path, kind, name })) }));
        event.dataTransfer.setData("text/plain", entries.map((candidate) => candidate.path).join("\n"));
        event.dataTransfer.effectAllowed = "copy";
        window.clearTimeout(dragClear.current);
        dragging.current = true;
    };
    const onRowDragEnd = () => {
        window.clearTimeout(dragClear.current);
        dragClear.current = window.setTimeout(() => (dragging.current = false), DRAG_CLEAR_MS);
    };
    const isOutsideDrop = (event: DragEvent) => {
        const types = Array.from(event.dataTransfer?.types ?? []);
        return !types.includes(AGENT_FILES_MIME) && (types.includes("text/uri-list") || types.includes("Files"));
    };
    const rowEntryAt = (target: EventTarget | null) => {
        const element = (target as HTMLElement | null)?.closest?.("[data-path]") as HTMLElement | null;
        return element === null ? undefined : entryOf(element.dataset.path ?? null);
    };
    const onTreeDragOver = (event: DragEvent<HTMLDivElement>) => {
        if (!isOutsideDrop(event) || editing !== null || externalCopy !== null) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = "copy";
        const folder = dropFolderOf(rowEntryAt(event.target), root);
        if (dropFolder === null || !samePath(dropFolder, folder)) setDropFolder(folder);
    };
    const onTreeDragLeave = (event: DragEvent<HTMLDivElement>) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDropFolder(null);
    };
    const onTreeDrop = (event: DragEvent<HTMLDivElement>) => {
        setDropFolder(null);
        if (!isOutsideDrop(event) || editing !== null || externalCopy !== null) return;
        event.preventDefault();
        const paths = droppedPaths(event.dataTransfer);
        if (paths === null) {
            showToast.warning(t("sidebar.clipboardFilesEmpty"));
            return;
        }
        setExternalCopy({ sources: paths, destination: dropFolderOf(rowEntryAt(event.target), root) });
    };

    // ---- marquee selection on empty space ---------------------------------------------------
    const contentY = (clientY: number) => {
        const element = tree.current;
        return element === null ? clientY : clientY - element.getBoundingClientRect().top + element.scrollTop;
    };
    const rowBoxes = () => {
        const element = tree.current;
        if (element === null) return [];
        const origin = element.getBoundingClientRect().top - element.scrollTop;
        return Array.from(element.querySelectorAll<HTMLElement>("[role=treeitem][data-path]")).map((row) => {
            const rect = row.getBoundingClientRect();
            return { path: row.dataset.path!, top: rect.top - origin, bottom: rect.bottom - origin };
        });
    };
    const updateMarquee = (next: Marquee) => {
        marqueeRef.current = next;
        setMarquee(next);
        setSelection(marqueeSelection(next.previous, rowsInBand(rowBoxes(), next.startY, next.currentY), next.additive));
    };
    const onTreeMouseDown = (event: ReactMouseEvent<HTMLDivElement>) => {
        if (event.button !== 0 || editing !== null || (event.target as HTMLElement).closest("[data-path], input, button") !== null) return;
        const element = tree.current;
        if (element === null) return;
        // The scroll bar is no empty space.
        const rect = element.getBoundingClientRect();
        if (element.clientWidth > 0 && event.clientX - rect.left >= element.clientWidth) return;
        event.preventDefault();
        element.focus();
        const y = contentY(event.clientY);
        updateMarquee({ startY: y, currentY: y, clientY: event.clientY, previous: selection, additive: event.ctrlKey || event.metaKey || event.shiftKey });
    };
    const marqueeActive = marquee !== null;
    useEffect(() => {
        if (!marqueeActive) return;
        let frame = 0;
        const step = () => {
            const current = marqueeRef.current;
            const element = tree.current;
            if (current !== null && element !== null) {
                const rect = element.getBoundingClientRect();
                const delta = edgeScrollStep(current.clientY, rect.top, rect.bottom);
                if (delta !== 0) {
                    const before = element.scrollTop;
                    element.scrollTop = before + delta;
                    if (element.scrollTop !== before) updateMarquee({ ...current, currentY: contentY(current.clientY) });
                }
            }
            frame = requestAnimationFrame(step);
        };
        frame = requestAnimationFrame(step);
        const move = (event: MouseEvent) => {
            const current = marqueeRef.current;
            if (current !== null) updateMarquee({ ...current, clientY: event.clientY, currentY: contentY(event.clientY) });
        };
        const end = () => {
            marqueeRef.current = null;
            setMarquee(null);
        };
        const key = (event: globalThis.KeyboardEvent) => {
            if (event.key !== "Escape") return;
            event.preventDefault();
            event.stopPropagation();
            const current = marqueeRef.current;
            if (current !== null) setSelection(current.previous);
            end();
        };
        window.addEventListener("mousemove", move);
        window.addEventListener("mouseup", end);
        window.addEventListener("keydown", key, true);
        return () => {
            cancelAnimationFrame(frame);
            window.removeEventListener("mousemove", move);
            window.removeEventListener("mouseup", end);
            window.removeEventListener("keydown", key, true);
        };
        // The handlers read the marquee through its ref.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [marqueeActive]);

    const menuFor = (entry: FileTreeEntry | undefined): MenuProps["items"] => {
        const folder = targetFolder(entry, root);
        const items: MenuProps["items"] = [];
        if (entry !== undefined && entry.kind === "file") {
            items.push({ key: "open", label: t("sidebar.openFile"), onClick: () => props.onOpenFile(entry.path, true) });
            items.push({ key: "open-app", label: t("common.openInAssociatedApp"), onClick: () => void openInAssociatedApplication(entry.path).catch((error: unknown) => showToast.error(errorText(error) || t("fileTabs.openFailed"))) });
        }
        if (entry !== undefined) {
            items.push({ key: "reveal", label: t("sidebar.showInFileManager"), onClick: () => void openInExplorer(entry.path).catch((error: unknown) => showToast.error(errorText(error))) });
            items.push({ key: "copy-relative", label: t("sidebar.copyRelativePath"), onClick: () => copyPath(entry.path, true) });
            items.push({ key: "copy-absolute", label: t("sidebar.copyAbsolutePath"), onClick: () => copyPath(entry.path, false) });
        }
        if (entry !== undefined && entry.kind === "file") {
            items.push({
                key: "git-history",
                label: t("sidebar.gitFileHistoryMenu"),
                onClick: () => {
                    appStore.setState({ sidebarSection: "git", sidebarCollapsed: false });
                    openGitFileHistory(projectPath, entry.path);
                },
            });
        }
        items.push({ key: "search-folder", label: t("sidebar.searchInFolder"), onClick: () => window.dispatchEvent(new CustomEvent(OPEN_GLOBAL_TEXT_SEARCH_EVENT, { detail: { scopePath: folder } })) });
        items.push({ type: "divider" });
        items.push({ key: "new-file", label: t("sidebar.newFile"), onClick: () => startCreate("file") });
        items.push({ key: "new-folder", label: t("sidebar.newFolder"), onClick: () => startCreate("directory") });
        if (entry !== undefined) {
            items.push({
                key: "rename",
                label: t("sidebar.rename"),
                onClick: () => {
                    setDraft(entry.name);
                    setEditing({ mode: "rename", path: entry.path });
                },
            });
            items.push({ key: "copy", label: t("sidebar.copy"), onClick: () => copyToClipboard("copy", selection.length > 0 ? selection : [entry.path]) });
            items.push({ key: "cut", label: t("sidebar.cut"), onClick: () => copyToClipboard("cut", selection.length > 0 ? selection : [entry.path]) });
        }
        items.push({ key: "paste", label: t("sidebar.paste"), disabled: clipboard.paths.length === 0, onClick: () => void paste(folder) });
        items.push({ key: "paste-system", label: t("sidebar.pasteSystemFiles"), onClick: () => void pasteFromSystem(folder) });
        items.push({ key: "copy-elsewhere", label: t("sidebar.copyFromElsewhere"), onClick: () => void copyFromElsewhere(folder) });
        if (entry !== undefined) {
            items.push({ type: "divider" });
            items.push({ key: "delete", label: t("sidebar.delete"), danger: true, onClick: () => deleteSelection(selection.some((path) => samePath(path, entry.path)) ? selection : [entry.path]) });
        }
        return items;
    };

    const editor = (depth: number) => (
        <div className="mivora-explorer-row mivora-explorer-editing" style={{ paddingLeft: 8 + depth * 14 }}>
            <input
                autoFocus
                className="mivora-explorer-input"
                value={draft}
                aria-label={editing?.mode === "rename" ? t("sidebar.rename") : editing?.kind === "file" ? t("sidebar.newFile") : t("sidebar.newFolder")}
                onChange={(event) => setDraft(event.target.value)}
                onKeyDown={(event) => {
                    if (event.key === "Enter") {
                        event.preventDefault();
                        void commitEditing();
                    } else if (event.key === "Escape") {
                        event.preventDefault();
                        setEditing(null);
                    }
                    event.stopPropagation();
                }}
                onBlur={() => setEditing(null)}
            />
        </div>
    );

    const renderRow = (row: TreeRow) => {
        const { entry } = row;
        const selected = selection.some((path) => samePath(path, entry.path));
        if (editing?.mode === "rename" && samePath(editing.path, entry.path)) return <div key={entry.path}>{editor(row.depth)}</div>;
        const creatingHere = editing?.mode === "create" && entry.kind === "directory" && samePath(editing.parentPath, entry.path) && row.expanded;
        const letter = entry.kind === "file" ? gitLetters.get(normalizeExplorerPath(entry.path)) : undefined;
        const dropHere = dropFolder !== null && entry.kind === "directory" && samePath(dropFolder, entry.path);
        return (
            <div key={entry.path}>
                <Dropdown trigger={["contextMenu"]} menu={{ items: menuFor(entry) }}>
                    <div
                        role="treeitem"
                        aria-selected={selected}
                        aria-expanded={entry.kind === "directory" ? row.expanded : undefined}
                        aria-level={row.depth + 1}
                        data-path={entry.path}
                        data-kind={entry.kind}
                        data-ignored={entry.ignored ? "true" : undefined}
                        data-git-letter={letter?.letter}
                        draggable={editing === null}
                        onDragStart={(event) => onRowDragStart(event, entry)}
                        onDragEnd={onRowDragEnd}
                        className={["mivora-explorer-row", selected ? "mivora-explorer-selected" : "", entry.ignored ? "mivora-explorer-ignored" : "", focused !== null && samePath(focused, entry.path) ? "mivora-explorer-focused" : "", dropHere ? "mivora-explorer-drop-target" : ""].filter(Boolean).join(" ")}
                        style={{ paddingLeft: 8 + row.depth * 14 }}
                        onClick={(event) => {
                            select(entry.path, event);
                            if (event.ctrlKey || event.metaKey || event.shiftKey) return;
                            if (entry.kind === "directory") void setOpen(entry, !row.expanded);
                            else props.onOpenFile(entry.path, false);
                        }}
                        onDoubleClick={() => entry.kind === "file" && props.onOpenFile(entry.path, true)}
                        onContextMenu={() => {
                            if (!selected) select(entry.path, { ctrlKey: false, metaKey: false, shiftKey: false });
                        }}
                    >
                        <span className="mivora-explorer-arrow">
                            {entry.kind === "directory" ? row.loading ? <LoadingOutlined /> : row.expanded ? <DownOutlined /> : entry.hasChildren ? <RightOutlined /> : null : null}
                        </span>
                        <ExplorerIcon kind={iconKindFor(entry, row.expanded)} ignored={entry.ignored} />
                        <span className="mivora-explorer-name">{entry.name}</span>
                        {letter !== undefined && (
                            <span className="mivora-explorer-git-letter" style={{ color: letter.color }}>
                                {letter.letter}
                            </span>
                        )}
                    </div>
                </Dropdown>
                {creatingHere && editor(row.depth + 1)}
            </div>
        );
    };

    const locate = () => {
        if (props.activeFilePath) void reveal(props.activeFilePath);
    };
    const canLocate = props.activeFilePath !== null && props.activeFilePath !== undefined && isInside(props.activeFilePath, root);

    return (
        <div className="mivora-explorer" data-explorer-root={projectPath}>
            <div className="mivora-explorer-header">
                <span className="mivora-explorer-title" title={projectPath}>{props.projectName}</span>
                <button type="button" title={t("sidebar.locateActiveFile")} aria-label={t("sidebar.locateActiveFile")} disabled={!canLocate} onClick={locate}><AimOutlined /></button>
                <button type="button" title={t("sidebar.collapseAll")} aria-label={t("sidebar.collapseAll")} data-action="collapse-all" onClick={() => { const none = new Set<string>(); expandedRef.current = none; setExpanded(none); persist(none); }}><ShrinkOutlined /></button>
                <button type="button" title={t("sidebar.refresh")} aria-label={t("sidebar.refresh")} data-action="refresh-tree" onClick={() => void reload()}><ReloadOutlined /></button>
                <button type="button" title={t("sidebar.newFile")} aria-label={t("sidebar.newFile")} data-action="new-file" onClick={() => startCreate("file")}><FileAddOutlined /></button>
                <button type="button" title={t("sidebar.newFolder")} aria-label={t("sidebar.newFolder")} data-action="new-folder" onClick={() => startCreate("directory")}><FolderAddOutlined /></button>
            </div>
            <Dropdown trigger={["contextMenu"]} menu={{ items: menuFor(undefined) }}>
                <div
                    ref={tree}
                    className={["mivora-explorer-tree", dropFolder !== null && samePath(dropFolder, root) ? "mivora-explorer-drop-target" : ""].filter(Boolean).join(" ")}
                    role="tree"
                    tabIndex={0}
                    aria-multiselectable
                    data-drop-folder={dropFolder ?? undefined}
                    onKeyDown={onKeyDown}
                    onMouseDown={onTreeMouseDown}
                    onWheel={() => (lastUserScroll.current = Date.now())}
                    onDragOver={onTreeDragOver}
                    onDragLeave={onTreeDragLeave}
                    onDrop={onTreeDrop}
                >
                    {editing?.mode === "create" && samePath(editing.parentPath, root) && editor(0)}
                    {rows.map(renderRow)}
                    {marquee !== null && (
                        <div
                            className="mivora-explorer-marquee"
                            data-marquee="true"
                            style={{ top: Math.min(marquee.startY, marquee.currentY), height: Math.abs(marquee.currentY - marquee.startY) }}
                        />
                    )}
                </div>
            </Dropdown>
            {externalCopy !== null && (
                <ExternalCopyDialog
                    request={externalCopy}
                    listNames={listNames}
                    onConfirm={(choice) => runExternalCopy(externalCopy, choice)}
                    onCancel={() => setExternalCopy(null)}
                />
            )}
        </div>
    );
}

export default FileExplorer;

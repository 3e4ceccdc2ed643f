// One project file in a tab or in the dock, by its kind: the text editor (Markdown also as an
// editable preview), an image, a PDF, an Office document, or a notice. Text saves itself 1.5 s
// after the last change; a change on disk reloads a clean file and shows the conflict banner over
// an edited one, so nothing typed is lost and nothing on disk is overwritten unasked.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { EditorRange, EditorStatus } from "../../components/monaco/MonacoTextEditor";
import { Dropdown } from "antd";
import { fileDocuments, GIT_REFRESH_EVENT } from "./documents";
import { isMarkdownPath, isOfficePath, normalizeDocumentPath, type FileDocument } from "./fileDocument";
import { openInAssociatedApplication, previewLimitError } from "./fileCommands";
import { formatFileSize } from "./fileSize";
import { fileNavigation } from "./fileNavigation";
import { collapseBreadcrumb } from "./breadcrumb";
import { AskInSidebarItem } from "./AskInSidebarItem";
import { SideQuestionComposer } from "./SideQuestionComposer";
import { editorSelectionContext, editorSideQuestionPrompt, type EditorSelectionContext } from "./editorSideQuestion";
import { questionTaskTitle } from "../terminal-extras/sideQuestionContext";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import "./fileViews.css";

const MonacoTextEditor = lazy(() => import("../../components/monaco/MonacoTextEditor"));
const MarkdownPreview = lazy(() => import("../../components/markdown-preview/MarkdownPreview"));
const PdfPreview = lazy(() => import("./PdfPreview"));
const OfficeFilePreview = lazy(() => import("./OfficeFilePreview"));

const AUTOSAVE_MS = 1_500;
const REFRESH_MS = 3_000;
const LOADING_DELAY_MS = 200;

export type MarkdownMode = "edit" | "preview";

export interface FileDocumentViewProps {
    projectPath: string;
    path: string;
    /** The view is shown (its tab active): polling and automatic saving run only then. */
    active: boolean;
    dark: boolean;
    fontSize?: number;
    toolbar?: boolean;
    markdownMode?: MarkdownMode;
    onMarkdownModeChange?: (mode: MarkdownMode) => void;
    onDirtyChange?: (dirty: boolean) => void;
    /** The user typed (a preview tab becomes a kept tab). */
    onTyped?: () => void;
    onOpenProjectPath?: (path: string) => void;
    onOpenExternalLink?: (url: string) => void;
    onEditorStatus?: (status: EditorStatus | null) => void;
    onRevealInExplorer?: (path: string) => void;
    /** Starts a side task (an agent session with a first prompt); resolves false when none was started. */
    onStartSideTask?: (request: SideTaskRequest) => Promise<boolean>;
}

export interface SideTaskRequest {
    agentId: string;
    name: string;
    prompt: string;
}

function useDocument(projectPath: string, path: string): FileDocument {
    const [lease] = useState(() => fileDocuments.lease(projectPath, path));
    useEffect(() => lease.release, [lease]);
    return lease.document;
}

function useDelayed(flag: boolean, ms: number): boolean {
    const [shown, setShown] = useState(false);
    useEffect(() => {
        if (!flag) {
            setShown(false);
            return;
        }
        const timer = window.setTimeout(() => setShown(true), ms);
        return () => window.clearTimeout(timer);
    }, [flag, ms]);
    return shown;
}

function relativeSegments(projectPath: string, path: string): string[] {
    const root = normalizeDocumentPath(projectPath);
    const file = normalizeDocumentPath(path);
    const inside = file.startsWith(`${root}/`) ? file.slice(root.length + 1) : file;
    return inside.split("/").filter((part) => part !== "");
}

export function FileDocumentView(props: FileDocumentViewProps) {
    const { t } = useTranslation();
    const { projectPath, path, active } = props;
    const document = useDocument(projectPath, path);
    const state = useSyncExternalStore(
        useCallback((listener: () => void) => document.subscribe(listener), [document]),
        () => document.snapshot,
    );
    const dirty = state.content !== state.savedContent;
    const latest = useRef(props);
    latest.current = props;
    const showLoading = useDelayed(state.loading, LOADING_DELAY_MS);
    const markdown = isMarkdownPath(path);
    const [localMode, setLocalMode] = useState<MarkdownMode>("preview");
    const mode = props.markdownMode ?? localMode;
    const setMode = (next: MarkdownMode) => (props.onMarkdownModeChange ? props.onMarkdownModeChange(next) : setLocalMode(next));
    const [revealRange, setRevealRange] = useState<EditorRange | null>(null);
    const [composer, setComposer] = useState<{ context: EditorSelectionContext; agent: AgentCliInfo } | null>(null);

    // A place asked for before this view existed is taken once; later requests come straight here.
    // Either switches a Markdown file to the editor.
    useEffect(() => {
        const show = (range: EditorRange) => {
            if (isMarkdownPath(latest.current.path)) {
                if (latest.current.onMarkdownModeChange) latest.current.onMarkdownModeChange("edit");
                else setLocalMode("edit");
            }
            setRevealRange(range);
        };
        const waiting = fileNavigation.take(path);
        if (waiting !== null) show(waiting);
        return fileNavigation.watch(path, show);
    }, [path]);

    useEffect(() => {
        if (document.snapshot.status === null) void document.load();
        else void document.refresh();
    }, [document]);

    useEffect(() => {
        latest.current.onDirtyChange?.(dirty);
    }, [dirty]);

    // Polling and the refresh events, while shown.
    useEffect(() => {
        if (!active) return;
        const timer = window.setInterval(() => void document.refresh(), REFRESH_MS);
        const matches = (detail: { projectPath?: string; path?: string } | undefined) =>
            detail !== undefined && normalizeDocumentPath(detail.projectPath ?? "") === normalizeDocumentPath(projectPath) && (detail.path === undefined || detail.path === null || normalizeDocumentPath(detail.path) === normalizeDocumentPath(path));
        const onWindowEvent = (event: Event) => {
            if (matches((event as CustomEvent).detail)) void document.refresh();
        };
        window.addEventListener(GIT_REFRESH_EVENT, onWindowEvent);
        let stop: (() => void) | null = null;
        let stopped = false;
        void listen<{ projectPath?: string; path?: string }>("git:file-change", (payload) => {
            if (matches(payload)) void document.refresh();
        })
            .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
            .catch(() => undefined);
        return () => {
            window.clearInterval(timer);
            window.removeEventListener(GIT_REFRESH_EVENT, onWindowEvent);
            stopped = true;
            stop?.();
        };
    }, [active, document, projectPath, path]);

    // Automatic saving: 1.5 s after the last change.
    useEffect(() => {
        if (!dirty || state.autoSavePaused || state.loading || state.saving || state.conflict || state.status?.readOnly !== false) return;
        const timer = window.setTimeout(() => void document.save(), AUTOSAVE_MS);
        return () => window.clearTimeout(timer);
    }, [dirty, state.content, state.autoSavePaused, state.loading, state.saving, state.conflict, state.status?.readOnly, document]);

    // Saves when the window loses focus and when the view goes away.
    useEffect(() => {
        const onBlur = () => void document.save();
        window.addEventListener("blur", onBlur);
        return () => {
            window.removeEventListener("blur", onBlur);
            void document.save();
        };
    }, [document]);

    useEffect(() => () => latest.current.onEditorStatus?.(null), []);

    const openExternal = () => {
        openInAssociatedApplication(path).catch((error: unknown) => showToast.error(errorText(error) || t("fileTabs.openFailed")));
    };

    const edit = (content: string) => {
        if (content === document.snapshot.content) return;
        document.edit(content);
        latest.current.onTyped?.();
    };

    const saveNow = async () => {
        if (await document.save()) showToast.success(t("fileTabs.saveSuccess"));
    };

    const limit = previewLimitError(state.error);
    if (limit !== null) {
        const key = limit.kind === "text" ? "filePreview.tooLargeText" : limit.kind === "image" ? "filePreview.tooLargeImage" : "filePreview.tooLargeGitDiff";
        return (
            <div className="app-file-view">
                <div className="app-file-notice" data-file-notice="too-large">
                    <p>{t(key, { limit: limit.limit })}</p>
                    <button type="button" onClick={openExternal}>{t("common.openInAssociatedApp")}</button>
                </div>
            </div>
        );
    }
    if (state.status === null) {
        return (
            <div className="app-file-view" data-file-state={state.loading ? "loading" : "empty"}>
                {state.loading ? showLoading && <div className="app-file-loading" aria-busy="true" /> : <div className="app-file-notice" role="alert">{state.error ?? t("fileTabs.openFailed")}</div>}
            </div>
        );
    }
    const kind = state.status.kind;
    if (kind === "image") {
        return (
            <div className="app-file-view app-file-image" data-file-kind="image">
                <ImageView src={state.imageSrc} failure={state.error} />
            </div>
        );
    }
    if (kind === "pdf") {
        return (
            <div className="app-file-view" data-file-kind="pdf">
                <Suspense fallback={null}>{state.pdfData !== null ? <PdfPreview data={state.pdfData} onOpenExternal={openExternal} /> : <div className="app-file-notice" role="alert">{state.error ?? t("fileTabs.pdfLoadFailed")}</div>}</Suspense>
            </div>
        );
    }
    if (kind === "binary") {
        return (
            <div className="app-file-view" data-file-kind="binary">
                {isOfficePath(path) ? (
                    <Suspense fallback={null}>
                        <OfficeFilePreview projectPath={projectPath} path={path} modifiedAtMs={state.status.modifiedAtMs} sizeBytes={state.status.sizeBytes} onOpenExternal={openExternal} />
                    </Suspense>
                ) : (
                    <div className="app-file-notice">
                        <p>{t("fileTabs.binaryUnsupported")}</p>
                        <button type="button" onClick={openExternal}>{t("common.openInAssociatedApp")}</button>
                    </div>
                )}
            </div>
        );
    }
    const readOnly = state.status.readOnly;
    const segments = relativeSegments(projectPath, path);
    return (
        <div className="app-file-view" data-file-kind="text" data-dirty={dirty ? "true" : "false"} data-encoding={state.encoding}>
            {state.status.largeFile && <div className="app-file-info">{t("fileTabs.largeFileReadOnly", { size: formatFileSize(state.status.sizeBytes) })}</div>}
            {props.toolbar !== false && (
                <div className="app-file-toolbar">
                    <nav className="app-file-breadcrumb">
                        {collapseBreadcrumb(segments.map((segment, index) => ({ label: segment, path: `${normalizeDocumentPath(projectPath)}/${segments.slice(0, index + 1).join("/")}` }))).map((item, index) =>
                            item.kind === "hidden" ? (
                                <Dropdown key={`hidden-${index}`} trigger={["click"]} menu={{ items: item.items.map((hidden) => ({ key: hidden.path, label: hidden.label, onClick: () => props.onRevealInExplorer?.(hidden.path) })) }}>
                                    <button type="button" data-breadcrumb="hidden" aria-label={item.items.map((hidden) => hidden.label).join("/")}>…</button>
                                </Dropdown>
                            ) : (
                                <button key={item.item.path} type="button" onClick={() => props.onRevealInExplorer?.(item.item.path)}>
                                    {item.item.label}
                                </button>
                            ),
                        )}
                    </nav>
                    {readOnly && <span className="app-file-tag">{t("fileTabs.readOnly")}</span>}
                    {state.status.largeFile && <span className="app-file-tag">{t("fileTabs.largeFile")}</span>}
                    {state.saving && <span className="app-file-tag">{t("fileTabs.saving")}</span>}
                    {markdown && (
                        <span className="app-file-mode" role="group">
                            <button type="button" aria-pressed={mode === "edit"} data-mode="edit" onClick={() => setMode("edit")}>{t("fileTabs.modeEdit")}</button>
                            <button type="button" aria-pressed={mode === "preview"} data-mode="preview" onClick={() => setMode("preview")}>{t("fileTabs.modePreview")}</button>
                        </span>
                    )}
                </div>
            )}
            {state.conflict && (
                <div className="app-file-banner app-file-conflict" role="alert" data-banner="conflict">
                    <span>{t("fileTabs.externalChange")}</span>
                    <button type="button" data-action="reload-from-disk" onClick={() => void document.discardChanges()}>{t("fileTabs.reloadFromDisk")}</button>
                    <button type="button" data-action="overwrite-file" onClick={() => void document.save(true)}>{t("fileTabs.overwriteFile")}</button>
                </div>
            )}
            {state.error !== null && !state.conflict && <div className="app-file-banner" role="alert" data-banner="error">{state.error}</div>}
            <div className="app-file-body">
                <Suspense fallback={null}>
                    {markdown && mode === "preview" ? (
                        <div className="app-file-markdown">
                            <MarkdownPreview
                                content={state.content}
                                filePath={path}
                                projectPath={projectPath}
                                onOpenProjectPath={props.onOpenProjectPath}
                                onOpenExternalLink={props.onOpenExternalLink}
                                onEditBlock={readOnly ? undefined : (block, source) => edit(document.snapshot.content.slice(0, block.start) + source + document.snapshot.content.slice(block.end))}
                            />
                        </div>
                    ) : (
                        <MonacoTextEditor
                            path={path}
                            value={state.content}
                            onChange={edit}
                            readOnly={readOnly}
                            dark={props.dark}
                            fontSize={props.fontSize}
                            canSave={dirty && !readOnly}
                            onSave={() => void saveNow()}
                            onStatus={props.onEditorStatus}
                            revealRange={revealRange}
                            contextMenuExtra={
                                props.onStartSideTask === undefined
                                    ? undefined
                                    : (editor, close) => {
                                          const selection = editor.getSelection();
                                          const model = editor.getModel();
                                          const enabled = selection !== null && model !== null && !selection.isEmpty();
                                          return (
                                              <AskInSidebarItem
                                                  enabled={enabled}
                                                  onAsk={(agent) => {
                                                      close();
                                                      if (!enabled) return;
                                                      setComposer({ agent, context: editorSelectionContext(path, selection, model.getValueInRange(selection)) });
                                                  }}
                                              />
                                          );
                                      }
                            }
                        />
                    )}
                </Suspense>
            </div>
            {composer !== null && props.onStartSideTask !== undefined && <SideQuestion projectPath={projectPath} composer={composer} onStart={props.onStartSideTask} onClose={() => setComposer(null)} />}
        </div>
    );
}

function SideQuestion({ projectPath, composer, onStart, onClose }: { projectPath: string; composer: { context: EditorSelectionContext; agent: AgentCliInfo }; onStart: (request: SideTaskRequest) => Promise<boolean>; onClose: () => void }) {
    const { t } = useTranslation();
    return (
        <SideQuestionComposer
            context={composer.context}
            agentName={composer.agent.name}
            onClose={onClose}
            onSend={async (question) => {
                const started = await onStart({
                    agentId: composer.agent.id,
                    name: t("auxiliaryDock.questionTaskName", { question: questionTaskTitle(question) }),
                    prompt: editorSideQuestionPrompt(projectPath, composer.context, question),
                });
                if (started) onClose();
            }}
        />
    );
}

function ImageView({ src, failure }: { src: string | null; failure: string | null }) {
    const { t } = useTranslation();
    const [broken, setBroken] = useState(false);
    if (src === null || broken) return <div className="app-file-notice" role="alert">{failure ?? t("fileTabs.openFailed")}</div>;
    return <img src={src} alt="" onError={() => setBroken(true)} />;
}

export default FileDocumentView;

// The conflict resolver of a diff tab: the base, ours and theirs versions read-only, the editable
// result in the text editor with a navigator over its conflict blocks, the marker check that keeps
// "Stage" disabled, staging under the project's busy flag, the stale banner, reset and reload.
//
// The editor's model is the result: the draft follows every change of it. A block choice, and a
// whole-result replacement, is one edit between two undo stops, so one undo takes back one choice.
import { Button, Modal } from "antd";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type * as Monaco from "monaco-editor";
import { useTranslation } from "react-i18next";
import { showToast } from "../../toast/showToast";
import { gitErrorText } from "../git/gitCommands";
import { gitRefresh, useGitProjectStatus } from "../git/gitWindow";
import { operationLabelKey } from "../git/gitStatusModel";
import { conflictCommands } from "./conflictCommands";
import { conflictDrafts, type ConflictDraft } from "./conflictDrafts";
import {
    blockAfterChoice,
    blockEdit,
    findConflictBlocks,
    hasConflictMarkers,
    initialResult,
    markerLines,
    replaceBlock,
    resolveFailureKind,
    sideLabelKeys,
    type BlockChoice,
    type ConflictBlock,
    type TextRange,
} from "./conflictModel";
import "./conflicts.css";

const MonacoTextEditor = lazy(() => import("../../components/monaco/MonacoTextEditor"));

type CodeEditor = Monaco.editor.IStandaloneCodeEditor;

export interface GitConflictResolverProps {
    projectPath: string;
    filePath: string;
    /** True while the git panel runs a write for the project. */
    panelBusy(projectPath: string): boolean;
    dark?: boolean;
    fontSize?: number;
}

function confirm(title: string): Promise<boolean> {
    return new Promise((resolve) => Modal.confirm({ title, onOk: () => resolve(true), onCancel: () => resolve(false) }));
}

function blockRange(block: ConflictBlock): TextRange {
    return { startLineNumber: block.start + 1, startColumn: 1, endLineNumber: block.end + 1, endColumn: 1 };
}

/** Puts the cursor on the block's opening line and scrolls the block into the middle. */
function revealBlock(editor: CodeEditor, block: ConflictBlock): void {
    editor.setPosition({ lineNumber: block.start + 1, column: 1 });
    editor.revealLinesInCenterIfOutsideViewport(block.start + 1, block.end + 1);
    editor.focus();
}

/** One edit of the model, alone between two undo stops. */
function editAlone(editor: CodeEditor, range: TextRange, text: string): void {
    const model = editor.getModel();
    if (model === null) return;
    editor.pushUndoStop();
    model.pushEditOperations(editor.getSelections() ?? [], [{ range, text, forceMoveMarkers: true }], () => null);
    editor.pushUndoStop();
}

export function GitConflictResolver({ projectPath, filePath, panelBusy, dark = false, fontSize }: GitConflictResolverProps) {
    const { t } = useTranslation();
    const status = useGitProjectStatus(projectPath);
    const operation = status.branchInfo?.operationState ?? null;
    const [draft, setDraftState] = useState<ConflictDraft | null>(() => conflictDrafts.get(projectPath, filePath) ?? null);
    const [resolved, setResolved] = useState(false);
    const [loadError, setLoadError] = useState<string | null>(null);
    const [current, setCurrent] = useState(0);
    const latest = useRef(0);
    const editorRef = useRef<CodeEditor | null>(null);
    const decorations = useRef<Monaco.editor.IEditorDecorationsCollection | null>(null);
    const [editorReady, setEditorReady] = useState(false);

    const setDraft = useCallback(
        (next: ConflictDraft | null) => {
            if (next === null) conflictDrafts.drop(projectPath, filePath);
            else conflictDrafts.set(projectPath, filePath, next);
            setDraftState(next);
        },
        [projectPath, filePath],
    );
    /** Changes the stored draft as it is now (an await may have let the user type meanwhile). */
    const updateDraft = useCallback(
        (change: Partial<ConflictDraft>) => {
            const stored = conflictDrafts.get(projectPath, filePath);
            if (stored !== undefined) setDraft({ ...stored, ...change });
        },
        [projectPath, filePath, setDraft],
    );

    const load = useCallback(async () => {
        const ticket = ++latest.current;
        try {
            const detail = await conflictCommands.detail(projectPath, filePath);
            if (ticket !== latest.current) return;
            setLoadError(null);
            if (!detail.hasConflict) {
                setDraft(null);
                setResolved(true);
                return;
            }
            const start = initialResult(detail);
            setResolved(false);
            setDraft({ detail, result: start, initialResult: start, stale: false });
            setCurrent(0);
        } catch (error) {
            if (ticket === latest.current) setLoadError(gitErrorText(error));
        }
    }, [projectPath, filePath, setDraft]);

    useEffect(() => {
        if (conflictDrafts.get(projectPath, filePath) === undefined) void load();
    }, [projectPath, filePath, load]);

    const result = draft?.result ?? null;
    const blocks = useMemo(() => (result === null ? [] : findConflictBlocks(result)), [result]);
    const markers = result !== null && hasConflictMarkers(result);
    const labels = sideLabelKeys(operation);
    const currentIndex = Math.min(current, blocks.length - 1);

    const onEditor = useCallback((editor: CodeEditor | null) => {
        decorations.current?.clear();
        editorRef.current = editor;
        decorations.current = editor?.createDecorationsCollection() ?? null;
        setEditorReady(editor !== null);
    }, []);

    // The current block is highlighted and every marker line left is marked, in the text and
    // beside the scroll bar. The child editor has taken the new result before this runs.
    useEffect(() => {
        const editor = editorRef.current;
        const model = editor?.getModel();
        if (!editorReady || decorations.current === null || !model || result === null) return;
        const text = model.getValue();
        const block = findConflictBlocks(text)[currentIndex];
        const marks: Monaco.editor.IModelDeltaDecoration[] = markerLines(text).map((line) => ({
            range: { startLineNumber: line, startColumn: 1, endLineNumber: line, endColumn: 1 },
            options: { isWholeLine: true, className: "mivora-conflict-marker-line", overviewRuler: { color: "#d97706", position: 4 } },
        }));
        if (block !== undefined) marks.unshift({ range: blockRange(block), options: { isWholeLine: true, className: "mivora-conflict-current-block" } });
        decorations.current.set(marks);
    }, [editorReady, result, currentIndex]);

    if (resolved) {
        return (
            <div className="mivora-conflict-resolver" data-conflict-resolver="resolved">
                <p>{t("sidebar.gitConflictResolverResolved", { operation: t(operationLabelKey(operation)) })}</p>
                <Button size="small" data-action="conflict-reload" onClick={() => void load()}>
                    {t("sidebar.gitConflictResolverReload")}
                </Button>
            </div>
        );
    }
    if (draft === null) {
        return (
            <div className="mivora-conflict-resolver" data-conflict-resolver={loadError === null ? "loading" : "failed"}>
                {loadError !== null && (
                    <>
                        <p role="alert">{t("sidebar.gitConflictResolverLoadFailed", { error: loadError })}</p>
                        <Button size="small" onClick={() => void load()}>
                            {t("sidebar.gitConflictResolverReload")}
                        </Button>
                    </>
                )}
            </div>
        );
    }

    const { detail } = draft;
    const edited = draft.result !== draft.initialResult;
    const binary = [detail.oursContent, detail.theirsContent, detail.baseContent].some((text) => text !== null && text.includes("\u0000"));

    const resolveWith = async (resolution: "ours" | "theirs" | "edited") => {
        if (panelBusy(projectPath) || !conflictDrafts.take(projectPath)) {
            showToast.warning(t("sidebar.gitConflictBusy"));
            return;
        }
        try {
            await gitRefresh.operation(() =>
                conflictCommands.resolve(projectPath, filePath, resolution, resolution === "edited" ? draft.result : null, detail.revision),
            );
            setDraft(null);
            setResolved(true);
            showToast.success(t("sidebar.gitConflictResolverStageSuccess"));
        } catch (error) {
            const text = gitErrorText(error);
            const kind = resolveFailureKind(text);
            if (kind === "stale") {
                updateDraft({ stale: true });
                showToast.warning(t("sidebar.gitConflictStale"));
            } else if (kind === "busy") {
                showToast.warning(t("sidebar.gitConflictBusy"));
            } else {
                showToast.error(`${t("sidebar.gitConflictResolverResolveFailed")}: ${text}`);
            }
        } finally {
            conflictDrafts.release(projectPath);
            gitRefresh.refreshNow();
        }
    };

    /** The whole result replaced, through the editor (undoable) when it is there. */
    const setResult = (text: string) => {
        const editor = editorRef.current;
        const model = editor?.getModel();
        if (editor && model) editAlone(editor, model.getFullModelRange(), text);
        else updateDraft({ result: text });
    };

    const choose = (choice: BlockChoice) => {
        const editor = editorRef.current;
        const model = editor?.getModel();
        if (!editor || !model) {
            // The editor is still loading: the same choice on the draft's text.
            const block = blocks[currentIndex];
            if (block === undefined) return;
            const next = replaceBlock(draft.result, block, choice);
            updateDraft({ result: next });
            setCurrent(blockAfterChoice(currentIndex, findConflictBlocks(next).length));
            return;
        }
        // The blocks of the text as it is now: earlier edits have moved them.
        const text = model.getValue();
        const found = findConflictBlocks(text);
        const index = Math.min(current, found.length - 1);
        const block = found[index];
        if (block === undefined) return;
        const edit = blockEdit(text, block, choice);
        editAlone(editor, edit.range, edit.text);
        const remaining = findConflictBlocks(model.getValue());
        const next = blockAfterChoice(index, remaining.length);
        setCurrent(next);
        if (remaining[next] !== undefined) revealBlock(editor, remaining[next]);
        else {
            editor.setPosition({ lineNumber: edit.range.startLineNumber, column: 1 });
            editor.focus();
        }
    };
    const goTo = (index: number) => {
        setCurrent(index);
        const editor = editorRef.current;
        const model = editor?.getModel();
        const block = model ? findConflictBlocks(model.getValue())[index] : undefined;
        if (editor && block !== undefined) revealBlock(editor, block);
    };
    const replaceWith = async (text: string) => {
        if (!(await confirm(t("sidebar.gitConflictReplaceResultConfirm")))) return;
        setResult(text);
    };
    const discardFirst = async () => !edited || (await confirm(t("sidebar.gitConflictDiscardTitle")));

    const side = (which: "ours" | "theirs") => {
        const text = which === "ours" ? detail.oursContent : detail.theirsContent;
        return (
            <section className="mivora-conflict-pane" data-conflict-pane={which}>
                <header>
                    <strong>{t(which === "ours" ? labels.ours : labels.theirs)}</strong>
                    {text === null ? (
                        <Button size="small" data-action={`conflict-accept-deletion-${which}`} onClick={() => void resolveWith(which)}>
                            {t("sidebar.gitConflictResolverAcceptDeletion")}
                        </Button>
                    ) : (
                        <Button size="small" data-action={`conflict-replace-${which}`} onClick={() => void replaceWith(text)}>
                            {t("sidebar.gitConflictReplaceResult")}
                        </Button>
                    )}
                </header>
                <pre>{text ?? ""}</pre>
            </section>
        );
    };

    return (
        <div className="mivora-conflict-resolver" data-conflict-resolver="open" data-conflict-file={filePath}>
            {draft.stale && (
                <div className="mivora-git-banner" role="alert" data-conflict-stale>
                    {t("sidebar.gitConflictStaleBanner")}
                    <Button size="small" onClick={() => void discardFirst().then((ok) => {
                            if (ok) void load();
                        })}>
                        {t("sidebar.gitConflictResolverReload")}
                    </Button>
                </div>
            )}
            {binary ? (
                <div className="mivora-conflict-binary">
                    <p>{t("sidebar.gitConflictBinary")}</p>
                    <Button size="small" data-action="conflict-binary-ours" onClick={() => void resolveWith("ours")}>
                        {t(labels.ours)}
                    </Button>
                    <Button size="small" data-action="conflict-binary-theirs" onClick={() => void resolveWith("theirs")}>
                        {t(labels.theirs)}
                    </Button>
                </div>
            ) : (
                <>
                    <div className="mivora-conflict-panes">
                        <section className="mivora-conflict-pane" data-conflict-pane="base">
                            <header>
                                <strong>{t("sidebar.gitConflictBase")}</strong>
                            </header>
                            <pre>{detail.baseContent ?? ""}</pre>
                        </section>
                        {side("ours")}
                        {side("theirs")}
                    </div>
                    <div className="mivora-conflict-result-bar">
                        <strong>{t("sidebar.gitConflictResult")}</strong>
                        {blocks.length > 0 && (
                            <span data-conflict-position>
                                <Button size="small" data-action="conflict-block-previous" aria-label={t("sidebar.gitConflictPreviousBlock")} onClick={() => goTo((currentIndex - 1 + blocks.length) % blocks.length)}>
                                    ↑
                                </Button>
                                {t("sidebar.gitConflictBlockPosition", { current: currentIndex + 1, total: blocks.length })}
                                <Button size="small" data-action="conflict-block-next" aria-label={t("sidebar.gitConflictNextBlock")} onClick={() => goTo((currentIndex + 1) % blocks.length)}>
                                    ↓
                                </Button>
                                <Button size="small" data-action="conflict-block-ours" onClick={() => choose("ours")}>
                                    {t(labels.ours)}
                                </Button>
                                <Button size="small" data-action="conflict-block-theirs" onClick={() => choose("theirs")}>
                                    {t(labels.theirs)}
                                </Button>
                                <Button size="small" data-action="conflict-block-both" onClick={() => choose("both")}>
                                    {t("sidebar.gitConflictAcceptBoth")}
                                </Button>
                            </span>
                        )}
                        <span className="mivora-conflict-actions">
                            <Button size="small" data-action="conflict-reset" onClick={() => void discardFirst().then((ok) => ok && setResult(draft.initialResult))}>
                                {t("sidebar.gitConflictResolverReset")}
                            </Button>
                            <Button size="small" data-action="conflict-reload" onClick={() => void discardFirst().then((ok) => {
                            if (ok) void load();
                        })}>
                                {t("sidebar.gitConflictResolverReload")}
                            </Button>
                            <Button size="small" type="primary" data-action="conflict-stage" disabled={markers || draft.stale} onClick={() => void resolveWith("edited")}>
                                {t("sidebar.gitConflictResolverStage")}
                            </Button>
                        </span>
                    </div>
                    {markers && (
                        <p className="mivora-conflict-warning" role="status" data-conflict-markers>
                            {t("sidebar.gitConflictResolverMarkersRemain")}
                        </p>
                    )}
                    <div className="mivora-conflict-result" data-conflict-result>
                        <Suspense fallback={null}>
                            <MonacoTextEditor
                                path={`conflict-result/${filePath}`}
                                value={draft.result}
                                onChange={(text) => updateDraft({ result: text })}
                                dark={dark}
                                fontSize={fontSize}
                                onEditor={onEditor}
                            />
                        </Suspense>
                    </div>
                </>
            )}
        </div>
    );
}

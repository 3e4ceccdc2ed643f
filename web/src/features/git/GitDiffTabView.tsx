// A diff tab's content: the read-only side-by-side diff of the file's two versions (inline for a
// new or untracked file) with change navigation, the two versions of an image, or the binary
// notice; and, for ordinary text changes, the file's hunks with a stage or unstage action each.
// The content is read afresh whenever the window's git status for the project changes.
import { Button } from "antd";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DiffDocument } from "../../workspace/workspaceSlice";
import type { DiffChange, MonacoDiffEditorHandle } from "../../components/monaco/MonacoDiffEditor";
import { showToast } from "../../toast/showToast";
import { gitCommands, gitErrorText, type GitDiffContentResult, type GitDiffHunk } from "./gitCommands";
import { hunkActionsAvailable } from "./gitStatusModel";
import { gitRefresh, gitStatusStore, useGitProjectStatus } from "./gitWindow";
import "./git.css";
import { GitConflictResolver } from "../git-conflicts/GitConflictResolver";
import { conflictDrafts } from "../git-conflicts/conflictDrafts";
import { gitPanelBusy } from "./GitPanel";

const MonacoDiffEditor = lazy(() => import("../../components/monaco/MonacoDiffEditor"));

export interface GitDiffTabViewProps {
    projectPath: string;
    tabId: string;
    document: DiffDocument | undefined;
    dark: boolean;
    fontSize?: number;
}

export function GitDiffTabView(props: GitDiffTabViewProps) {
    const status = useGitProjectStatus(props.projectPath);
    const path = props.document?.path;
    const conflicted = path !== undefined && status.fileStatuses.some((file) => file.path === path && file.statusType === "conflicted");
    if (path !== undefined && (conflicted || conflictDrafts.isResolverTab(props.projectPath, path))) {
        if (conflicted) conflictDrafts.markResolverTab(props.projectPath, path);
        return <GitConflictResolver key={path} projectPath={props.projectPath} filePath={path} panelBusy={gitPanelBusy} dark={props.dark} fontSize={props.fontSize} />;
    }
    return <GitDiffTabContent {...props} />;
}

function GitDiffTabContent({ projectPath, tabId, document, dark, fontSize }: GitDiffTabViewProps) {
    const { t } = useTranslation();
    const status = useGitProjectStatus(projectPath);
    const [content, setContent] = useState<GitDiffContentResult | null>(null);
    const [error, setError] = useState<string | null>(null);
    const [hunks, setHunks] = useState<GitDiffHunk[]>([]);
    const [changes, setChanges] = useState<DiffChange[]>([]);
    const [position, setPosition] = useState(0);
    const editor = useRef<MonacoDiffEditorHandle>(null);
    const latest = useRef(0);
    const record = document === undefined ? undefined : status.fileStatuses.find((file) => file.path === document.path && file.staged === document.staged);
    const changeKind = record?.statusType ?? (document?.staged ? "modified" : "modified");
    const withHunks = document !== undefined && document.revision === undefined && record !== undefined && hunkActionsAvailable(record.statusType);

    const load = useCallback(async () => {
        if (document === undefined) return;
        const ticket = ++latest.current;
        try {
            // A commit's file: its version before and at that commit, without hunk actions.
            const next =
                document.revision !== undefined
                    ? await gitCommands.graphFileDiff(projectPath, document.revision, document.path, document.oldPath ?? null)
                    : await gitCommands.diffContent(projectPath, document.path, document.oldPath ?? null, document.staged);
            const listed = withHunks ? (await gitCommands.hunks(projectPath, document.path, document.staged)).hunks : [];
            if (ticket !== latest.current) return;
            setContent(next);
            setHunks(listed);
            setError(null);
        } catch (failure) {
            if (ticket === latest.current) setError(gitErrorText(failure));
        }
    }, [projectPath, document, withHunks]);

    // Read again whenever the status of the project changes (a save, a staged hunk, a commit).
    useEffect(() => {
        void load();
        return gitStatusStore.subscribe(() => void load());
    }, [load]);

    if (document === undefined) return <div className="mivora-git-notice">{t("sidebar.gitClickToViewDiff")}</div>;
    if (error !== null) return <div className="mivora-git-notice" role="alert">{t("sidebar.gitOpenDiffFailed", { error })}</div>;
    if (content === null) return <div className="mivora-git-diff" data-git-diff={tabId} />;

    const header = (
        <div className="mivora-git-diff-header">
            <strong>{document.name}</strong>
            <span>
                {content.originalLabel} {"->"} {content.modifiedLabel}
            </span>
            <span className="mivora-git-row-dir">{document.path}</span>
            {changes.length > 0 && (
                <span className="mivora-git-diff-nav" data-git-diff-position>
                    <Button size="small" aria-label={t("sidebar.gitPreviousChange")} onClick={() => move(-1)}>
                        ↑
                    </Button>
                    {position + 1} / {changes.length}
                    <Button size="small" aria-label={t("sidebar.gitNextChange")} onClick={() => move(1)}>
                        ↓
                    </Button>
                </span>
            )}
        </div>
    );
    function move(step: number) {
        if (changes.length === 0) return;
        const next = (position + step + changes.length) % changes.length;
        setPosition(next);
        editor.current?.revealChange(next);
    }

    const applyHunk = async (hunk: GitDiffHunk) => {
        try {
            await gitRefresh.operation(() => gitCommands.applyHunk(projectPath, document.path, hunk.header, document.staged));
            gitRefresh.refreshNow();
            await load();
        } catch (failure) {
            showToast.error(t("sidebar.gitActionFailed", { error: gitErrorText(failure) }));
        }
    };

    if (content.contentKind === "image") {
        return (
            <div className="mivora-git-diff" data-git-diff={tabId} data-content-kind="image">
                {header}
                <div className="mivora-git-images">
                    {[
                        [content.originalLabel, content.originalImage],
                        [content.modifiedLabel, content.modifiedImage],
                    ].map(([label, src]) => (
                        <figure key={label}>
                            <figcaption>{label}</figcaption>
                            {src ? <img src={src} alt={label} /> : <p>{t("sidebar.gitImageVersionUnavailable")}</p>}
                        </figure>
                    ))}
                </div>
            </div>
        );
    }
    if (content.isBinary) {
        return (
            <div className="mivora-git-diff" data-git-diff={tabId} data-content-kind="binary">
                {header}
                <div className="mivora-git-notice">{t("sidebar.gitBinaryUnsupported")}</div>
            </div>
        );
    }
    return (
        <div className="mivora-git-diff" data-git-diff={tabId} data-content-kind="text">
            {header}
            {withHunks && hunks.length > 0 && (
                <div className="mivora-git-hunks" data-git-hunks>
                    {hunks.map((hunk, index) => (
                        <div className="mivora-git-hunk" key={`${index}:${hunk.header}`} data-git-hunk={index}>
                            <Button size="small" data-action={document.staged ? "git-unstage-hunk" : "git-stage-hunk"} onClick={() => void applyHunk(hunk)}>
                                {t(document.staged ? "sidebar.gitUnstageHunk" : "sidebar.gitStageHunk")}
                            </Button>
                            <span>{hunk.header}</span>
                        </div>
                    ))}
                </div>
            )}
            <div className="mivora-git-diff-body">
                <Suspense fallback={null}>
                    <MonacoDiffEditor
                        ref={editor}
                        path={document.path}
                        original={content.originalContent}
                        modified={content.modifiedContent}
                        sideBySide={changeKind !== "added" && changeKind !== "untracked"}
                        dark={dark}
                        fontSize={fontSize}
                        viewStateKey={tabId}
                        onChanges={(next) => {
                            setChanges(next);
                            setPosition((current) => Math.min(current, Math.max(0, next.length - 1)));
                        }}
                    />
                </Suspense>
            </div>
        </div>
    );
}

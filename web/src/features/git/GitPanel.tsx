// The sidebar's git section for the current project: the branch with its ahead and behind counts,
// an unfinished operation's banner, the commit box (commit, stage all and commit, amend), the
// staged and unstaged lists (virtualised, with their menus), and the view that creates a
// repository in a folder that has none. Every write runs alone per project (busy) and is marked as
// a git operation, so that no status refresh runs half-way; a refresh follows it.
import { Button, Dropdown, Input, Modal, type MenuProps } from "antd";
import { MoreOutlined, ReloadOutlined } from "@ant-design/icons";
import { useRef, useState, type KeyboardEvent, type UIEvent } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../toast/showToast";
import { gitCommands, gitErrorText } from "./gitCommands";
import { gitRefresh, useGitProjectStatus } from "./gitWindow";
import {
    actionPaths,
    commitFiles,
    lineCountTexts,
    needsStageAllConfirmation,
    operationInProgress,
    splitChanges,
    STATUS_LETTERS,
    visibleRowRange,
    type GitFileStatus,
} from "./gitStatusModel";
import { openGitDiff } from "./openGitDiff";
import { GitRemoteSection } from "./GitRemoteSection";
import { gitRemoteStore, runGitPull, runGitWorkflow, runGitWrite, useGitRemote } from "./gitRemoteWindow";
import { primaryAction, remoteReady, type WorkflowAction } from "./gitWorkflowModel";
import { GitConflictBanner } from "../git-conflicts/GitConflictBanner";
import { GenerateCommitMessageButton } from "../commit-message/GenerateCommitMessageButton";
import "./git.css";

export interface GitPanelProps {
    projectPath: string;
    /** Opens a project file in the editor (permanent). */
    onOpenFile?(path: string): void;
    /** Starts an agent session with a prompt (asking an agent to resolve the conflicts). */
    onAskAgent?(agentId: string, prompt: string): void;
}

const ROW_HEIGHT = 22;

/** True while the panel runs a write for the project (the conflict resolver waits for it). */
export function gitPanelBusy(projectPath: string): boolean {
    return gitRemoteStore.isBusy(projectPath);
}

function confirm(title: string, content?: string): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({ title, content, onOk: () => resolve(true), onCancel: () => resolve(false) });
    });
}

const runWrite = runGitWrite;

function joinPath(projectPath: string, relative: string): string {
    return `${projectPath.replace(/\/+$/, "")}/${relative}`;
}

export function GitPanel({ projectPath, onOpenFile, onAskAgent }: GitPanelProps) {
    const { t } = useTranslation();
    const status = useGitProjectStatus(projectPath);
    const [message, setMessage] = useState("");
    const [shaking, setShaking] = useState(false);
    const branch = status.branchInfo;
    const { staged, unstaged } = splitChanges(status.fileStatuses);
    const inOperation = operationInProgress(branch);
    const remote = useGitRemote(projectPath);
    const busy = remote.busy !== null;

    const act = async (work: () => Promise<unknown>) => {
        try {
            await runWrite(projectPath, work);
        } catch (error) {
            showToast.error(t("sidebar.gitActionFailed", { error: gitErrorText(error) }));
        }
    };
    const refusal = (): string | null => {
        if (inOperation) return t("sidebar.gitOperationInProgress");
        if (status.error !== null) return status.error;
        if (gitRemoteStore.isBusy(projectPath)) return t("sidebar.gitBusy");
        return null;
    };
    const guarded = (work: () => Promise<unknown>) => {
        const reason = refusal();
        if (reason !== null) {
            showToast.warning(reason);
            return;
        }
        void act(work);
    };
    const stage = (files: GitFileStatus[]) => guarded(() => gitCommands.stage(projectPath, actionPaths(files)));
    const unstage = (files: GitFileStatus[]) => guarded(() => gitCommands.unstage(projectPath, actionPaths(files)));
    const discard = async (files: GitFileStatus[]) => {
        const paths = actionPaths(files);
        if (paths.length === 0) return;
        const count = new Set(files.map((f) => f.path)).size;
        if (!(await confirm(t("sidebar.gitDiscardConfirmTitle", { count }), t("sidebar.gitDiscardConfirmContent")))) return;
        guarded(() => gitCommands.discard(projectPath, paths));
    };
    const ignore = (file: GitFileStatus) =>
        guarded(async () => {
            const tracked = await gitCommands.ignore(projectPath, file.path);
            showToast.success(t(tracked ? "sidebar.gitAddedToGitignoreTracked" : "sidebar.gitAddedToGitignore"));
        });

    const commit = async (amend: boolean) => {
        if (message.trim() === "") {
            setShaking(true);
            setTimeout(() => setShaking(false), 260);
            showToast.warning(t("sidebar.gitCommitEmptyMessage"));
            return;
        }
        if (inOperation) {
            showToast.warning(t("sidebar.gitOperationInProgress"));
            return;
        }
        if (!amend && status.fileStatuses.length === 0) {
            showToast.warning(t("sidebar.gitNoChanges"));
            return;
        }
        if (gitRemoteStore.isBusy(projectPath)) return;
        const files = commitFiles(status.fileStatuses);
        if (!amend && needsStageAllConfirmation(status.fileStatuses)) {
            const count = new Set(unstaged.map((f) => f.path)).size;
            if (!(await confirm(t("sidebar.gitStageAllCommitConfirmTitle", { count })))) return;
        }
        try {
            const result = await runWrite(projectPath, () => gitCommands.commit(projectPath, message, files, amend));
            if (result === undefined) return;
            setMessage("");
            showToast.success(t(amend ? "sidebar.gitAmendSuccess" : "sidebar.gitCommitSuccess"));
        } catch (error) {
            showToast.error(`${t(amend ? "sidebar.gitAmendFailed" : "sidebar.gitCommitFailed")}: ${gitErrorText(error)}`);
        }
    };

    if (status.isRepo === false) {
        return (
            <div className="mivora-git-panel" data-git-panel="init">
                <p className="mivora-git-init-title">{t("sidebar.gitInitTitle")}</p>
                <Button
                    type="primary"
                    data-action="git-init"
                    onClick={() =>
                        void runWrite(projectPath, () => gitCommands.init(projectPath)).then(
                            (done) => done !== undefined && showToast.success(t("sidebar.gitInitSuccess")),
                            (error: unknown) => showToast.error(t("sidebar.gitInitFailed", { error: gitErrorText(error) })),
                        )
                    }
                >
                    {t("sidebar.gitInitAction")}
                </Button>
            </div>
        );
    }

    const hasChanges = status.fileStatuses.length > 0;
    const ready = remoteReady(remote.remote.data, branch);
    const primary = primaryAction(hasChanges, ready, branch);
    const ahead = branch?.ahead ?? 0;
    const behind = branch?.behind ?? 0;
    const primaryText =
        primary === "commit"
            ? staged.length === 0
                ? t("sidebar.gitStageAllAndCommit")
                : t("sidebar.gitCommit")
            : primary === "push"
              ? `↑ ${t("sidebar.gitPush")} ${ahead}`
              : primary === "pull"
                ? `↓ ${t("sidebar.gitPull")} ${behind}`
                : primary === "sync"
                  ? `${t("sidebar.gitSync")} ↑${ahead} ↓${behind}`
                  : t("sidebar.gitNoChanges");
    const panelMenu: MenuProps["items"] = [{ key: "discard-all", label: t("sidebar.gitDiscardAll"), danger: true, disabled: unstaged.length === 0 }];
    const withMessage = hasChanges && message.trim() !== "";
    const commitMenu: MenuProps["items"] = [
        { key: "commit", label: t("sidebar.gitCommit"), disabled: !withMessage },
        { key: "amend", label: t("sidebar.gitCommitAmend"), disabled: !withMessage },
        { key: "commit-and-push", label: t("sidebar.gitCommitAndPush"), disabled: !withMessage || !ready },
        { key: "commit-and-sync", label: t("sidebar.gitCommitAndSync"), disabled: !withMessage || !ready },
        { type: "divider" },
        { key: "push", label: t("sidebar.gitPush"), disabled: ahead === 0 },
        { key: "pull", label: t("sidebar.gitPull") },
        { key: "sync", label: t("sidebar.gitSyncChanges"), disabled: ahead === 0 && behind === 0 },
    ];
    const workflow = async (action: WorkflowAction) => {
        if (busy || branch === null || branch.isDetached) return;
        if (action === "pull") {
            await runGitPull(projectPath, branch.branchName, hasChanges);
            return;
        }
        const commitAction = action === "commit-and-push" || action === "commit-and-sync";
        if (commitAction && message.trim() === "") {
            setShaking(true);
            setTimeout(() => setShaking(false), 260);
            showToast.warning(t("sidebar.gitCommitEmptyMessage"));
            return;
        }
        const files = commitAction ? commitFiles(status.fileStatuses) : [];
        if (commitAction && needsStageAllConfirmation(status.fileStatuses)) {
            const count = new Set(unstaged.map((f) => f.path)).size;
            if (!(await confirm(t("sidebar.gitStageAllCommitConfirmTitle", { count })))) return;
        }
        const clear = await runGitWorkflow(projectPath, branch.branchName, action, commitAction ? message : null, files);
        if (clear && commitAction) setMessage("");
    };
    const primaryClick = () => {
        if (primary === "commit" || primary === "none") void commit(false);
        else void workflow(primary);
    };

    return (
        <div className="mivora-git-panel" data-git-panel="repo">
            <div className="mivora-git-header">
                <span className="mivora-git-branch" data-git-branch>
                    {branch === null ? "" : branch.isDetached ? t("sidebar.gitDetached") : branch.branchName}
                </span>
                {branch !== null && (branch.ahead > 0 || branch.behind > 0) && (
                    <span className="mivora-git-ahead-behind" data-git-ahead-behind>
                        {t("sidebar.gitAheadBehind", { ahead: branch.ahead, behind: branch.behind })}
                    </span>
                )}
                <span className="mivora-git-header-actions">
                    <Button size="small" type="text" icon={<ReloadOutlined />} aria-label={t("sidebar.gitRefresh")} onClick={() => gitRefresh.refreshNow()} />
                    <Dropdown trigger={["click"]} menu={{ items: panelMenu, onClick: ({ key }) => key === "discard-all" && void discard(unstaged) }}>
                        <Button size="small" type="text" icon={<MoreOutlined />} data-action="git-panel-menu" />
                    </Dropdown>
                </span>
            </div>
            {inOperation && <GitConflictBanner projectPath={projectPath} operationState={branch?.operationState ?? null} files={status.fileStatuses} runWrite={runWrite} panelBusy={gitPanelBusy} onAskAgent={onAskAgent} />}
            <div className={`mivora-git-commit-box${shaking ? " mivora-git-shake" : ""}`}>
                <Input.TextArea
                    data-git-commit-message
                    autoSize={{ minRows: 2, maxRows: 8 }}
                    value={message}
                    placeholder={t("sidebar.gitCommitPlaceholder")}
                    onChange={(event) => setMessage(event.target.value)}
                    onKeyDown={(event: KeyboardEvent<HTMLTextAreaElement>) => {
                        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                            event.preventDefault();
                            void commit(false);
                        }
                    }}
                />
                <Dropdown.Button
                    type="primary"
                    size="small"
                    data-action="git-commit"
                    disabled={busy || primary === "none"}
                    onClick={primaryClick}
                    menu={{
                        items: commitMenu,
                        onClick: ({ key }) => (key === "commit" || key === "amend" ? void commit(key === "amend") : void workflow(key as WorkflowAction)),
                    }}
                >
                    {primaryText}
                </Dropdown.Button>
                <GenerateCommitMessageButton projectPath={projectPath} hasChanges={hasChanges} onMessage={setMessage} />
            </div>
            {status.fileStatuses.length === 0 && status.loading && <p className="mivora-sidebar-empty">{t("sidebar.gitLoading")}</p>}
            <ChangeList
                kind="staged"
                title={t("sidebar.gitStagedChanges")}
                files={staged}
                allLabel={t("sidebar.gitUnstageAll")}
                onAll={() => unstage(staged)}
                projectPath={projectPath}
                menu={(file) => [
                    { key: "open", label: t("sidebar.gitOpenChanges"), onClick: () => void openGitDiff(projectPath, file, false) },
                    ...(file.statusType !== "deleted" && file.statusType !== "typechange" && onOpenFile
                        ? [{ key: "file", label: t("sidebar.gitOpenFile"), onClick: () => onOpenFile(joinPath(projectPath, file.path)) }]
                        : []),
                    { key: "unstage", label: t("sidebar.gitUnstage"), onClick: () => unstage([file]) },
                    { key: "reveal", label: t("sidebar.gitRevealInFileManager"), onClick: () => void gitCommands.reveal(joinPath(projectPath, file.path)) },
                ]}
            />
            <ChangeList
                kind="unstaged"
                title={t("sidebar.gitChanges")}
                files={unstaged}
                allLabel={t("sidebar.gitStageAll")}
                onAll={() => stage(unstaged)}
                projectPath={projectPath}
                menu={(file) => [
                    { key: "open", label: t("sidebar.gitOpenChanges"), onClick: () => void openGitDiff(projectPath, file, false) },
                    ...(file.statusType !== "deleted" && file.statusType !== "typechange" && onOpenFile
                        ? [{ key: "file", label: t("sidebar.gitOpenFile"), onClick: () => onOpenFile(joinPath(projectPath, file.path)) }]
                        : []),
                    { key: "stage", label: t("sidebar.gitStage"), onClick: () => stage([file]) },
                    { key: "discard", label: t("sidebar.gitDiscard"), danger: true, onClick: () => void discard([file]) },
                    { key: "ignore", label: t("sidebar.gitAddToGitignore"), onClick: () => ignore(file) },
                    { key: "reveal", label: t("sidebar.gitRevealInFileManager"), onClick: () => void gitCommands.reveal(joinPath(projectPath, file.path)) },
                ]}
            />
            <GitRemoteSection projectPath={projectPath} hasChanges={hasChanges} branch={branch} />
        </div>
    );
}

interface ChangeListProps {
    kind: "staged" | "unstaged";
    title: string;
    files: GitFileStatus[];
    allLabel: string;
    onAll(): void;
    projectPath: string;
    menu(file: GitFileStatus): NonNullable<MenuProps["items"]>;
}

function ChangeList({ kind, title, files, allLabel, onAll, projectPath, menu }: ChangeListProps) {
    const [collapsed, setCollapsed] = useState(false);
    const [scroll, setScroll] = useState({ top: 0, height: 0 });
    const box = useRef<HTMLDivElement>(null);
    if (files.length === 0) return null;
    const measured = box.current?.clientHeight ?? 0;
    const { start, end } = visibleRowRange(files.length, scroll.top, scroll.height || measured, ROW_HEIGHT);
    return (
        <section className="mivora-git-list" data-git-list={kind}>
            <div className="mivora-git-list-title">
                <button type="button" className="mivora-git-list-toggle" onClick={() => setCollapsed(!collapsed)} aria-expanded={!collapsed}>
                    {collapsed ? "▸" : "▾"} {title}
                </button>
                <span className="mivora-git-count" data-git-count={kind}>
                    {files.length}
                </span>
                <Button size="small" type="link" data-action={`git-${kind === "staged" ? "unstage" : "stage"}-all`} onClick={onAll}>
                    {allLabel}
                </Button>
            </div>
            {!collapsed && (
                <div
                    ref={box}
                    className="mivora-git-rows"
                    style={{ maxHeight: 22 * 20 }}
                    onScroll={(event: UIEvent<HTMLDivElement>) => setScroll({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight })}
                >
                    <div style={{ height: files.length * ROW_HEIGHT, position: "relative" }}>
                        {files.slice(start, end).map((file, offset) => {
                            const index = start + offset;
                            const look = STATUS_LETTERS[file.statusType] ?? STATUS_LETTERS.modified;
                            const counts = lineCountTexts(file);
                            const name = file.path.split("/").pop() ?? file.path;
                            return (
                                <Dropdown key={`${file.path}:${file.staged}`} trigger={["contextMenu"]} menu={{ items: menu(file) }}>
                                    <div
                                        className={`mivora-git-row${!file.staged && file.statusType === "deleted" ? " mivora-git-row-deleted" : ""}`}
                                        data-git-row={file.path}
                                        data-staged={file.staged ? "true" : "false"}
                                        style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT }}
                                        title={file.oldPath ? `${file.oldPath} → ${file.path}` : file.path}
                                        onClick={() => void openGitDiff(projectPath, file, true)}
                                        onDoubleClick={() => void openGitDiff(projectPath, file, false)}
                                    >
                                        <span className="mivora-git-row-name">{name}</span>
                                        <span className="mivora-git-row-dir">{file.path.slice(0, file.path.length - name.length).replace(/\/$/, "")}</span>
                                        {counts.insertions && <span className="mivora-git-plus">{counts.insertions}</span>}
                                        {counts.deletions && <span className="mivora-git-minus">{counts.deletions}</span>}
                                        <span className="mivora-git-letter" style={{ color: look.color }}>
                                            {look.letter}
                                        </span>
                                    </div>
                                </Dropdown>
                            );
                        })}
                    </div>
                </div>
            )}
        </section>
    );
}

// The panel's remote half for the current project: push, pull (the stash prompt when local
// changes exist) and sync through the guarded workflow; the remote menu (fetch, upstream, publish,
// add and manage a remote) with its dialog; the branch popover (create, switch, merge, delete);
// and the commit graph in pages of 100 (the next page when the end comes near), with a commit's
// detail and its files opened as diff tabs, or the history of one file.
import { Button, Dropdown, Input, Modal, Popover, Select, type MenuProps } from "antd";
import { useCallback, useEffect, useRef, useState, type UIEvent } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../toast/showToast";
import { gitCommands, gitErrorText, type GitGraphCommitDetail } from "./gitCommands";
import { appendGraphPage, assignLanes, GRAPH_PAGE, type GraphCommit } from "./gitRemoteModel";
import {
    classifiedDetail,
    gitAutoFetch,
    gitBranchStore,
    gitRemoteStore,
    GIT_GRAPH_REFRESH_EVENT,
    refreshRemoteState,
    runGitPull,
    runGitWorkflow,
    runGitWrite,
    useGitBranches,
    useGitRemote,
} from "./gitRemoteWindow";
import { remoteDialogDefaults, type RemoteDialogFields, type RemoteDialogMode } from "./gitWorkflowModel";
import { openCommitFileDiff } from "./openGitDiff";
import { sameProjectPath, type GitBranchInfo } from "./gitStatusModel";
import { takeFileHistoryRequest, GIT_FILE_HISTORY_EVENT } from "./gitFileHistory";
import { appStore, useAppStore } from "../../app/appStores";

export interface GitRemoteSectionProps {
    projectPath: string;
    hasChanges: boolean;
    branch: GitBranchInfo | null;
}

function confirm(title: string): Promise<boolean> {
    return new Promise((resolve) => Modal.confirm({ title, onOk: () => resolve(true), onCancel: () => resolve(false) }));
}

export function GitRemoteSection({ projectPath, hasChanges, branch }: GitRemoteSectionProps) {
    const { t } = useTranslation();
    const remote = useGitRemote(projectPath);
    const branches = useGitBranches(projectPath);
    const [newBranch, setNewBranch] = useState("");
    const [dialog, setDialog] = useState<{ mode: RemoteDialogMode; fields: RemoteDialogFields } | null>(null);
    const [commits, setCommits] = useState<GraphCommit[]>([]);
    const [more, setMore] = useState(true);
    const [selected, setSelected] = useState<string | null>(null);
    const [details, setDetails] = useState<Record<string, GitGraphCommitDetail>>({});
    const [fileFilter, setFileFilter] = useState<string | null>(() => takeFileHistoryRequest(projectPath));
    const graphCollapsed = useAppStore((state) => state.sidebarGitGraphCollapsed);
    const ticket = useRef(0);
    const loading = useRef(false);
    const graphBox = useRef<HTMLDivElement>(null);
    const busy = remote.busy !== null;
    const branchName = branch !== null && !branch.isDetached ? branch.branchName : null;

    const loadPage = useCallback(
        async (base: GraphCommit[], filter: string | null) => {
            if (loading.current && base.length > 0) return;
            loading.current = true;
            const mine = ++ticket.current;
            try {
                const page = await gitCommands.graphHistory(projectPath, GRAPH_PAGE, base.at(-1)?.oid ?? null, filter);
                if (mine !== ticket.current) return;
                const joined = appendGraphPage(base, page);
                setCommits(joined.commits);
                setMore(joined.more);
                if (filter !== null && base.length === 0 && joined.commits.length > 0) void select(joined.commits[0].oid);
            } catch (error) {
                if (mine === ticket.current) {
                    setMore(false);
                    showToast.error(t("sidebar.gitHistoryFailed", { error: gitErrorText(error) }));
                }
            } finally {
                if (mine === ticket.current) loading.current = false;
            }
        },
        // eslint-disable-next-line react-hooks/exhaustive-deps
        [projectPath, t],
    );

    // The first page waits until the graph is in view (10 %); later reloads start from the top, and
    // so does expanding the graph after it was collapsed.
    useEffect(() => {
        setCommits([]);
        setDetails({});
        setSelected(null);
        setMore(true);
        if (graphCollapsed) return;
        const box = graphBox.current;
        let observer: IntersectionObserver | null = null;
        if (box && typeof IntersectionObserver !== "undefined") {
            observer = new IntersectionObserver(
                (entries) => {
                    if (entries.some((entry) => entry.isIntersecting)) {
                        observer?.disconnect();
                        void loadPage([], fileFilter);
                    }
                },
                { threshold: 0.1 },
            );
            observer.observe(box);
        } else {
            void loadPage([], fileFilter);
        }
        const reload = (event: Event) => {
            const detail = (event as CustomEvent<{ projectPath?: string } | undefined>).detail;
            if (detail?.projectPath !== undefined && !sameProjectPath(detail.projectPath, projectPath)) return;
            setDetails({});
            void loadPage([], fileFilter);
        };
        window.addEventListener(GIT_GRAPH_REFRESH_EVENT, reload);
        return () => {
            observer?.disconnect();
            window.removeEventListener(GIT_GRAPH_REFRESH_EVENT, reload);
        };
    }, [projectPath, fileFilter, loadPage, graphCollapsed]);

    // A request to show one file's history, now or remembered until this project's panel takes it.
    useEffect(() => {
        const onHistory = () => {
            const path = takeFileHistoryRequest(projectPath);
            if (path === null) return;
            setFileFilter(path);
            // The history is shown in the graph: a collapsed graph opens for it.
            if (appStore.getState().sidebarGitGraphCollapsed) appStore.setState({ sidebarGitGraphCollapsed: false });
        };
        window.addEventListener(GIT_FILE_HISTORY_EVENT, onHistory);
        onHistory();
        return () => window.removeEventListener(GIT_FILE_HISTORY_EVENT, onHistory);
    }, [projectPath]);

    useEffect(() => {
        void refreshRemoteState(projectPath);
    }, [projectPath]);

    const workflow = async (action: "push" | "pull" | "sync") => {
        if (branchName === null || busy) return;
        if (action === "pull") await runGitPull(projectPath, branchName, hasChanges);
        else await runGitWorkflow(projectPath, branchName, action, null, []);
    };

    const forcedFetch = async () => {
        const interval = appStore.getState().gitAutoFetchIntervalMinutes;
        const outcome = await gitAutoFetch.attempt(projectPath, interval, true);
        if (outcome === null) showToast.warning(t("sidebar.gitBusy"));
        else if (outcome.success) showToast.success(t("sidebar.remoteActions.fetched"));
        else showToast.error(`${t("sidebar.remoteActions.failed")}: ${classifiedDetail(outcome.message)}`);
    };

    const openDialog = async (mode: RemoteDialogMode) => {
        const state = (await refreshRemoteState(projectPath)) ?? gitRemoteStore.get(projectPath).remote.data;
        setDialog({ mode, fields: remoteDialogDefaults(mode, state) });
    };

    const submitDialog = async () => {
        if (dialog === null || busy) return;
        const { mode, fields } = dialog;
        try {
            if (mode === "upstream") {
                if (branchName === null) return;
                await runGitWrite(projectPath, () => gitCommands.setUpstream(projectPath, branchName, fields.upstream), "upstream");
                showToast.success(t("sidebar.remoteActions.saved"));
            } else if (mode === "publish") {
                if (branchName === null) return;
                const result = await runGitWrite(projectPath, () => gitCommands.publishBranch(projectPath, fields.name, branchName), "publish");
                if (result === undefined) return;
                if (!result.success) throw new Error(result.message);
                showToast.success(t("sidebar.remoteActions.published"));
            } else {
                const done = await runGitWrite(projectPath, () => gitCommands.saveRemote(projectPath, fields.name, fields.url, mode === "manage"), mode);
                if (done === undefined) return;
                const state = await refreshRemoteState(projectPath);
                if (state?.requiresFetch) {
                    // A new or changed address is checked at once; until a fetch succeeds the workflows refuse.
                    const interval = appStore.getState().gitAutoFetchIntervalMinutes;
                    const outcome = await gitAutoFetch.attempt(projectPath, interval, true);
                    if (outcome !== null && !outcome.success) {
                        showToast.warning(t("sidebar.gitRemoteSavedUnverified", { detail: classifiedDetail(outcome.message) }));
                        setDialog(null);
                        return;
                    }
                }
                showToast.success(t("sidebar.remoteActions.saved"));
            }
            setDialog(null);
        } catch (error) {
            showToast.error(`${t("sidebar.remoteActions.failed")}: ${classifiedDetail(gitErrorText(error))}`);
        }
        void refreshRemoteState(projectPath);
    };

    const loadBranches = () => gitBranchStore.refresh(projectPath, gitCommands.listBranches);

    const branchAction = async (work: () => Promise<unknown>, successKey: string, failureKey: string) => {
        if (busy) return;
        try {
            const done = await runGitWrite(projectPath, work, "branch");
            if (done !== undefined) showToast.success(t(successKey));
        } catch (error) {
            showToast.error(`${t(failureKey)}: ${gitErrorText(error)}`);
        }
        await loadBranches();
    };

    const merge = async (name: string) => {
        if (busy) return;
        try {
            const result = await runGitWrite(projectPath, () => gitCommands.mergeBranch(projectPath, name), "branch");
            if (result === undefined) return;
            if (result.success) showToast.success(t("sidebar.gitMergeSuccess"));
            else showToast.error(`${t("sidebar.gitMergeFailed")}: ${result.message}`);
        } catch (error) {
            showToast.error(`${t("sidebar.gitMergeFailed")}: ${gitErrorText(error)}`);
        }
        await loadBranches();
    };

    const select = async (oid: string) => {
        setSelected(oid);
        if (details[oid]) return;
        try {
            const detail = await gitCommands.commitDetail(projectPath, oid);
            setDetails((current) => ({ ...current, [oid]: detail }));
        } catch (error) {
            showToast.error(t("sidebar.gitHistoryFailed", { error: gitErrorText(error) }));
        }
    };

    const copyOid = async (oid: string) => {
        try {
            await navigator.clipboard.writeText(oid);
            showToast.success(t("sidebar.gitGraphCopyRevisionSuccess"));
        } catch {
            showToast.error(t("sidebar.gitGraphCopyRevisionFailed"));
        }
    };

    const hasRemotes = (remote.remote.data?.remotes.length ?? 0) > 0;
    const remoteMenu: MenuProps["items"] = [
        { key: "fetch", label: <span data-action="git-remote-fetch">{t("sidebar.remoteActions.fetch")}</span>, disabled: !hasRemotes || busy },
        { key: "upstream", label: <span data-action="git-remote-upstream">{t("sidebar.remoteActions.setUpstream")}</span>, disabled: busy || branchName === null },
        { key: "publish", label: <span data-action="git-remote-publish">{t("sidebar.remoteActions.publish")}</span>, disabled: busy || branchName === null || !hasRemotes },
        { key: "add", label: <span data-action="git-remote-add">{t("sidebar.remoteActions.add")}</span>, disabled: busy },
        { key: "manage", label: <span data-action="git-remote-manage">{t("sidebar.remoteActions.manage")}</span>, disabled: busy || !hasRemotes },
    ];

    const lanes = assignLanes(commits);
    const locals = branches.branches.filter((b) => !b.isRemote);
    const remotes = branches.branches.filter((b) => b.isRemote);
    const branchRow = (item: (typeof branches.branches)[number]) => (
        <div key={`${item.isRemote}:${item.name}`} className="mivora-git-branch-row" data-git-branch-row={item.name} data-current={item.isCurrent}>
            <span>
                {item.isCurrent ? "● " : ""}
                {item.name}
            </span>
            {!item.isCurrent && !item.name.endsWith("/HEAD") && (
                <Button
                    size="small"
                    type="link"
                    disabled={busy}
                    data-action="git-switch-branch"
                    onClick={() => void branchAction(() => gitCommands.switchBranch(projectPath, item.name), "sidebar.gitSwitchBranchSuccess", "sidebar.gitSwitchBranchFailed")}
                >
                    {item.isRemote ? t("sidebar.gitCheckoutRemoteBranch") : t("sidebar.gitSwitchBranch")}
                </Button>
            )}
            {!item.isRemote && !item.isCurrent && (
                <>
                    <Button size="small" type="link" disabled={busy} data-action="git-merge-branch" onClick={() => void merge(item.name)}>
                        {t("sidebar.gitMergeBranch")}
                    </Button>
                    <Button
                        size="small"
                        type="link"
                        danger
                        disabled={busy}
                        data-action="git-delete-branch"
                        onClick={() =>
                            void confirm(t("sidebar.gitBranchDeleteConfirm", { name: item.name })).then(async (yes) => {
                                if (yes) await branchAction(() => gitCommands.deleteBranch(projectPath, item.name, false), "sidebar.gitDeleteBranchSuccess", "sidebar.gitDeleteBranchFailed");
                            })
                        }
                    >
                        {t("sidebar.gitDeleteBranch")}
                    </Button>
                </>
            )}
        </div>
    );
    const branchList = (
        <div className="mivora-git-branches" data-git-branches>
            <div className="mivora-git-branch-create">
                <Input size="small" data-git-new-branch value={newBranch} placeholder={t("sidebar.gitNewBranchPlaceholder")} onChange={(event) => setNewBranch(event.target.value)} />
                <Button
                    size="small"
                    data-action="git-create-branch"
                    disabled={newBranch.trim() === "" || busy}
                    onClick={() => {
                        const name = newBranch.trim();
                        setNewBranch("");
                        void branchAction(() => gitCommands.createBranch(projectPath, name), "sidebar.gitCreateBranchSuccess", "sidebar.gitCreateBranchFailed");
                    }}
                >
                    {t("sidebar.gitCreateBranch")}
                </Button>
            </div>
            {branches.error && <div role="alert">{branches.error}</div>}
            {locals.map(branchRow)}
            {remotes.length > 0 && <div className="mivora-git-list-title">{t("sidebar.gitRemoteBranches")}</div>}
            {remotes.map(branchRow)}
        </div>
    );

    const detail = selected ? details[selected] : undefined;
    const dialogTitle = dialog ? t(`sidebar.remoteActions.${dialog.mode === "upstream" ? "setUpstream" : dialog.mode}`) : "";
    return (
        <section className="mivora-git-remote" data-git-remote>
            <div className="mivora-git-remote-actions">
                <Button size="small" data-action="git-pull" disabled={busy || branchName === null} onClick={() => void workflow("pull")}>
                    {t("sidebar.gitPull")}
                </Button>
                <Button size="small" data-action="git-push" disabled={busy || branchName === null} onClick={() => void workflow("push")}>
                    {t("sidebar.gitPush")}
                </Button>
                <Button size="small" data-action="git-sync" disabled={busy || branchName === null} onClick={() => void workflow("sync")}>
                    {t("sidebar.gitSync")}
                </Button>
                <Dropdown
                    trigger={["click"]}
                    menu={{
                        items: remoteMenu,
                        onClick: ({ key }) => (key === "fetch" ? void forcedFetch() : void openDialog(key as RemoteDialogMode)),
                    }}
                >
                    <Button size="small" data-action="git-remote-menu">
                        {t("sidebar.remoteActions.menu")}
                    </Button>
                </Dropdown>
                <Popover trigger="click" content={branchList} title={t("sidebar.gitBranchList")} onOpenChange={(open) => open && void loadBranches()}>
                    <Button size="small" data-action="git-branches">
                        {t("sidebar.gitBranchList")}
                    </Button>
                </Popover>
            </div>
            {remote.fetch.error && (
                <div className="mivora-git-fetch-error" data-git-fetch-error title={remote.fetch.error}>
                    {classifiedDetail(remote.fetch.error)}
                </div>
            )}
            <div className="mivora-git-list-title">
                <Button
                    size="small"
                    type="text"
                    data-action="git-graph-toggle"
                    aria-expanded={!graphCollapsed}
                    onClick={() => appStore.setState({ sidebarGitGraphCollapsed: !graphCollapsed })}
                >
                    {graphCollapsed ? "▸" : "▾"}
                </Button>
                {fileFilter === null ? t("sidebar.gitHistory") : t("sidebar.gitFileHistory", { path: fileFilter })}
                {fileFilter !== null && (
                    <Button size="small" type="link" data-action="git-file-history-close" onClick={() => setFileFilter(null)}>
                        {t("sidebar.gitFileHistoryClose")}
                    </Button>
                )}
            </div>
            {!graphCollapsed && (
            <div
                ref={graphBox}
                className="mivora-git-graph"
                data-git-graph
                data-git-file-filter={fileFilter ?? undefined}
                style={{ maxHeight: 320, minHeight: 24, overflowY: "auto" }}
                onScroll={(event: UIEvent<HTMLDivElement>) => {
                    const box = event.currentTarget;
                    if (more && commits.length > 0 && box.scrollHeight - box.scrollTop - box.clientHeight < 240) void loadPage(commits, fileFilter);
                }}
            >
                {commits.map((commit, index) => (
                    <Dropdown
                        key={commit.oid}
                        trigger={["contextMenu"]}
                        menu={{ items: [{ key: "copy", label: t("sidebar.gitGraphCopyRevision"), onClick: () => void copyOid(commit.oid) }] }}
                    >
                        <div
                            className={`mivora-git-graph-row${selected === commit.oid ? " mivora-git-graph-selected" : ""}`}
                            data-git-commit={commit.oid}
                            style={{ paddingLeft: 8 + lanes[index] * 10 }}
                            onClick={() => void select(commit.oid)}
                        >
                            <code>{commit.shortOid}</code> {commit.summary}
                            {commit.refs.map((ref) => (
                                <span key={ref.kind + ref.name} className={`mivora-git-ref mivora-git-ref-${ref.kind}`}>
                                    {" "}
                                    [{ref.name}]
                                </span>
                            ))}
                        </div>
                    </Dropdown>
                ))}
            </div>
            )}
            {!graphCollapsed && detail && selected && (
                <div className="mivora-git-commit-detail" data-git-commit-detail={selected}>
                    {detail.body && <pre>{detail.body}</pre>}
                    {detail.files.map((file) => (
                        <div
                            key={file.path}
                            className="mivora-git-row"
                            data-git-commit-file={file.path}
                            onClick={() => void openCommitFileDiff(projectPath, selected, file.path, file.oldPath, true)}
                            onDoubleClick={() => void openCommitFileDiff(projectPath, selected, file.path, file.oldPath, false)}
                        >
                            {file.status} {file.oldPath ? `${file.oldPath} → ` : ""}
                            {file.path}
                        </div>
                    ))}
                </div>
            )}
            <Modal
                open={dialog !== null}
                title={dialogTitle}
                onCancel={() => setDialog(null)}
                onOk={() => void submitDialog()}
                okButtonProps={{ disabled: busy, ...({ "data-action": "git-remote-dialog-ok" } as object) }}
                destroyOnHidden
            >
                {dialog?.mode === "upstream" && (
                    <Select
                        data-git-remote-upstream
                        style={{ width: "100%" }}
                        value={dialog.fields.upstream}
                        options={(remote.remote.data?.branches ?? []).map((name) => ({ value: name, label: name }))}
                        onChange={(upstream: string) => setDialog({ ...dialog, fields: { ...dialog.fields, upstream } })}
                    />
                )}
                {dialog?.mode === "publish" && (
                    <Select
                        data-git-remote-publish
                        style={{ width: "100%" }}
                        value={dialog.fields.name}
                        options={(remote.remote.data?.remotes ?? []).map((r) => ({ value: r.name, label: `${r.name} (${r.url})` }))}
                        onChange={(name: string) => setDialog({ ...dialog, fields: { ...dialog.fields, name } })}
                    />
                )}
                {(dialog?.mode === "add" || dialog?.mode === "manage") && (
                    <>
                        <Input
                            data-git-remote-name
                            placeholder={t("sidebar.remoteActions.name")}
                            value={dialog.fields.name}
                            disabled={dialog.mode === "manage"}
                            onChange={(event) => setDialog({ ...dialog, fields: { ...dialog.fields, name: event.target.value } })}
                        />
                        <Input
                            data-git-remote-url
                            placeholder={t("sidebar.remoteActions.url")}
                            value={dialog.fields.url}
                            style={{ marginTop: 8 }}
                            onChange={(event) => setDialog({ ...dialog, fields: { ...dialog.fields, url: event.target.value } })}
                        />
                    </>
                )}
            </Modal>
        </section>
    );
}

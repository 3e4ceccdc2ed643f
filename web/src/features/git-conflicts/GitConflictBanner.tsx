// The Git panel's banner for an unfinished merge, rebase, cherry-pick or revert: how many files
// are still conflicted (or that the operation is ready to continue, or that only a terminal can
// finish it), continue and abort, and per conflicted file our side, their side or the resolver.
import { Button, Modal } from "antd";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../toast/showToast";
import { gitErrorText } from "../git/gitCommands";
import { operationLabelKey, type GitFileStatus } from "../git/gitStatusModel";
import { conflictCommands } from "./conflictCommands";
import { bannerKind, resolveFailureKind, sideLabelKeys } from "./conflictModel";
import { openConflictResolver } from "./openConflictResolver";
import { GitConflictAgentDialog } from "./GitConflictAgentDialog";
import "./conflicts.css";

export interface GitConflictBannerProps {
    projectPath: string;
    operationState: string | null;
    files: GitFileStatus[];
    /** The panel's write runner: one write per project at a time, then a refresh. */
    runWrite<T>(projectPath: string, work: () => Promise<T>): Promise<T | undefined>;
    /** True while the panel runs a write for the project. */
    panelBusy(projectPath: string): boolean;
    /** Starts an agent session with the prompt; without it the panel offers no agent. */
    onAskAgent?(agentId: string, prompt: string): void;
}

export function conflictedPaths(files: GitFileStatus[]): string[] {
    return [...new Set(files.filter((file) => file.statusType === "conflicted").map((file) => file.path))].sort();
}

export function GitConflictBanner({ projectPath, operationState, files, runWrite, panelBusy, onAskAgent }: GitConflictBannerProps) {
    const { t } = useTranslation();
    const [asking, setAsking] = useState(false);
    const latest = useRef(0);
    const conflicted = conflictedPaths(files);
    const kind = bannerKind(operationState, conflicted.length);
    const labels = sideLabelKeys(operationState);
    const operation = t(operationLabelKey(operationState));

    const run = async (work: () => Promise<unknown>, success: string, failure: string) => {
        try {
            const done = await runWrite(projectPath, work);
            if (done !== undefined) showToast.success(t(success, { operation }));
        } catch (error) {
            showToast.error(`${t(failure, { operation })}: ${gitErrorText(error)}`);
        }
    };
    const resolveSide = async (path: string, side: "ours" | "theirs") => {
        const ticket = ++latest.current;
        let revision: string;
        try {
            const detail = await conflictCommands.detail(projectPath, path);
            if (ticket !== latest.current) return;
            revision = detail.revision;
        } catch (error) {
            showToast.error(t("sidebar.gitConflictResolverLoadFailed", { error: gitErrorText(error) }));
            return;
        }
        try {
            const done = await runWrite(projectPath, () => conflictCommands.resolve(projectPath, path, side, null, revision));
            if (done !== undefined) showToast.success(t("sidebar.gitConflictResolverStageSuccess"));
        } catch (error) {
            const text = gitErrorText(error);
            const failure = resolveFailureKind(text);
            if (failure === "stale") showToast.warning(t("sidebar.gitConflictStale"));
            else if (failure === "busy") showToast.warning(t("sidebar.gitConflictBusy"));
            else showToast.error(`${t("sidebar.gitConflictResolverResolveFailed")}: ${text}`);
        }
    };
    const abort = () =>
        Modal.confirm({
            title: t("sidebar.gitAbortOperationConfirm", { operation }),
            onOk: () => void run(() => conflictCommands.abort(projectPath), "sidebar.gitAbortOperationSuccess", "sidebar.gitAbortOperationFailed"),
        });

    return (
        <div className="mivora-git-banner" role="status" data-git-conflict-banner={kind}>
            <div>
                {kind === "conflicts"
                    ? t("sidebar.gitConflictDetected", { operation, count: conflicted.length })
                    : kind === "ready"
                      ? t("sidebar.gitOperationReadyToContinue", { operation })
                      : t("sidebar.gitOperationRequiresTerminal", { operation })}
            </div>
            {kind !== "terminal" && (
                <div className="mivora-git-banner-actions">
                    <Button
                        size="small"
                        type="primary"
                        data-action="git-continue-operation"
                        disabled={conflicted.length > 0}
                        onClick={() => void run(() => conflictCommands.continue(projectPath), "sidebar.gitContinueOperationSuccess", "sidebar.gitContinueOperationFailed")}
                    >
                        {t("sidebar.gitContinueOperation")}
                    </Button>
                    <Button size="small" danger data-action="git-abort-operation" onClick={abort}>
                        {t("sidebar.gitAbortOperation")}
                    </Button>
                    {onAskAgent && conflicted.length > 0 && (
                        <Button size="small" data-action="git-conflict-ask-agent" onClick={() => setAsking(true)}>
                            {t("sidebar.gitConflictAgentAsk")}
                        </Button>
                    )}
                </div>
            )}
            {conflicted.length > 0 && (
                <ul className="mivora-conflict-files">
                    {conflicted.map((path) => (
                        <li key={path} data-git-conflict-file={path}>
                            <span title={path}>{path}</span>
                            <Button size="small" type="text" data-action="git-conflict-ours" onClick={() => void resolveSide(path, "ours")}>
                                {t(labels.ours)}
                            </Button>
                            <Button size="small" type="text" data-action="git-conflict-theirs" onClick={() => void resolveSide(path, "theirs")}>
                                {t(labels.theirs)}
                            </Button>
                            <Button size="small" type="link" data-action="git-conflict-open-resolver" onClick={() => openConflictResolver(projectPath, path)}>
                                {t("sidebar.gitOpenConflictResolver")}
                            </Button>
                        </li>
                    ))}
                </ul>
            )}
            {onAskAgent && (
                <GitConflictAgentDialog
                    open={asking}
                    projectPath={projectPath}
                    operationState={operationState}
                    conflicted={conflicted}
                    panelBusy={panelBusy}
                    onClose={() => setAsking(false)}
                    onAsk={onAskAgent}
                />
            )}
        </div>
    );
}

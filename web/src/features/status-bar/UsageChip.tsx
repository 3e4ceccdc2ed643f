// The status bar's usage part: for the active session's agent one ring per quota window (its
// remaining percent) and, on click, a popover with the plan, reset times, the age of the data, the
// stale mark and the agent's own figures. A file tab in focus suspends it.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { invoke, listen } from "../../bridge";
import { isFiniteNumber, isRecord, type JsonRecord } from "../../core/values";
import { agentOfKey, chipWindows, dataAge, formatPlanType, formatResetTime, quotaWindowsOf, usageViewKey, type ShownWindow, type UsageAgent } from "./usageView";
import { UsageViewStore } from "./usageViewStore";

export interface UsageChipProps {
    activeSessionAgentId: string | null;
    focusedTabKind: string | null;
    /** The active session's id (Claude's usage is per session). */
    activeSessionId?: string | null;
    /** False for a session that has ended: its agent is not polled. */
    activeSessionRunning?: boolean;
    usageStore?: UsageViewStore;
}

let windowStore: UsageViewStore | null = null;

/** The window's one store, listening for the agents' events from its first use. */
export function windowUsageStore(): UsageViewStore {
    if (windowStore === null) {
        windowStore = new UsageViewStore({
            invoke: (command, args) => invoke(command, args),
            listen: (event, handler) => listen(event, handler),
            now: () => Date.now(),
            setTimer: (fn, ms) => window.setTimeout(fn, ms),
            clearTimer: (handle) => window.clearTimeout(handle as number),
            visible: () => document.visibilityState === "visible",
        });
        windowStore.start();
    }
    return windowStore;
}

function Ring({ percent }: { percent: number }) {
    const r = 6;
    const c = 2 * Math.PI * r;
    return (
        <svg className="mivora-status-bar-usage-ring" width="16" height="16" viewBox="0 0 16 16" data-usage-ring data-remaining={percent} data-low={percent <= 10 ? "" : undefined} aria-hidden="true">
            <circle className="ring-track" cx="8" cy="8" r={r} />
            <circle className="ring-left" cx="8" cy="8" r={r} strokeDasharray={`${(percent / 100) * c} ${c}`} transform="rotate(-90 8 8)" />
        </svg>
    );
}

export function UsageChip(props: UsageChipProps) {
    const { t } = useTranslation();
    const store = props.usageStore ?? windowUsageStore();
    const running = props.activeSessionRunning ?? true;
    const key = props.focusedTabKind === "file" || !running ? null : usageViewKey(props.activeSessionAgentId, props.activeSessionId ?? null);
    const view = useSyncExternalStore(
        (listener) => store.subscribe(listener),
        () => store.view(key),
    );
    const [open, setOpen] = useState(false);
    const [now, setNow] = useState(() => Date.now());

    useEffect(() => {
        store.setActive(key);
    }, [store, key]);
    useEffect(() => () => store.setActive(null), [store]);
    useEffect(() => {
        const wake = () => {
            if (document.visibilityState === "visible") store.wake();
        };
        window.addEventListener("focus", wake);
        document.addEventListener("visibilitychange", wake);
        return () => {
            window.removeEventListener("focus", wake);
            document.removeEventListener("visibilitychange", wake);
        };
    }, [store]);
    useEffect(() => {
        if (!open) return;
        setNow(Date.now());
        const timer = window.setInterval(() => setNow(Date.now()), 30_000);
        return () => window.clearInterval(timer);
    }, [open]);

    if (key === null) return null;
    const agent = agentOfKey(key);
    const value = view.value;
    const windows = chipWindows(agent, value);
    const labelOf = (w: ShownWindow) => {
        const text = "text" in w.label ? w.label.text : t(`statusBar.quota.${w.label.key}`, w.label.options);
        return w.bucketName === null ? text : `${w.bucketName} · ${text}`;
    };
    const stale = view.error !== null || (value !== null && value.status !== "ok" && typeof value.error === "string");

    return (
        <span className="mivora-status-bar-usage" data-status-usage={agent}>
            <button type="button" className="mivora-status-bar-usage-chip" data-usage-chip onClick={() => setOpen((was) => !was)}>
                {windows.length === 0 && <span data-usage-empty>{t("statusBar.usage.noData")}</span>}
                {windows.slice(0, 4).map((w) => (
                    <span key={w.key} className="mivora-status-bar-usage-window" title={`${labelOf(w)} ${t("statusBar.codexUsage.remaining", { percent: w.remainingPercent })}`}>
                        <Ring percent={w.remainingPercent} />
                    </span>
                ))}
            </button>
            {open && (
                <div className="mivora-status-bar-usage-popover" data-usage-popover role="dialog">
                    {value !== null && typeof value.planType === "string" && <div data-usage-plan>{t("statusBar.codexUsage.plan", { plan: formatPlanType(value.planType) })}</div>}
                    {value !== null && typeof value.accountLabel === "string" && <div>{t("statusBar.usage.account", { account: value.accountLabel })}</div>}
                    {windows.map((w) => (
                        <div key={w.key} data-usage-window={w.key}>
                            <span>{labelOf(w)}</span> <span>{t("statusBar.codexUsage.remaining", { percent: w.remainingPercent })}</span>{" "}
                            <span data-usage-reset>{w.resetsAt === null ? t("statusBar.codexUsage.resetUnknown") : t("statusBar.codexUsage.resetsAt", { time: formatResetTime(w.resetsAt) })}</span>
                        </div>
                    ))}
                    {value !== null && <AgentFigures agent={agent} value={value} />}
                    {value !== null && typeof value.error === "string" && <div data-usage-error>{value.error}</div>}
                    {value !== null && isFiniteNumber(value.updatedAt) && (
                        <div data-usage-age>
                            {stale && <span className="mivora-status-bar-usage-stale" data-usage-stale>{t("statusBar.usage.stale")} </span>}
                            {(() => {
                                const age = dataAge(value.updatedAt as number, now);
                                return t(`statusBar.codexUsage.${age.key}`, age.options);
                            })()}
                        </div>
                    )}
                    <button type="button" data-usage-refresh disabled={view.loading} onClick={() => store.refresh()}>
                        {t("statusBar.codexUsage.refresh")}
                    </button>
                </div>
            )}
        </span>
    );
}

function AgentFigures({ agent, value }: { agent: UsageAgent; value: JsonRecord }) {
    const { t } = useTranslation();
    if (agent === "qoder") {
        return (
            <>
                {typeof value.userType === "string" && <div>{t("statusBar.codexUsage.plan", { plan: value.userType })}</div>}
                {isFiniteNumber(value.sessionCredits) && <div>{t("statusBar.usage.credits", { value: value.sessionCredits })}</div>}
                {isFiniteNumber(value.expiresAt) && <div>{t("statusBar.usage.expires", { time: formatResetTime(value.expiresAt) })}</div>}
            </>
        );
    }
    if (agent === "opencode") {
        const accounts = Array.isArray(value.accounts) ? value.accounts.filter(isRecord) : [];
        return (
            <>
                {accounts.map((account, i) => (
                    <div key={i} data-usage-account={String(account.provider)}>
                        <strong>{String(account.provider)}</strong> {quotaWindowsOf(account).length === 0 && typeof account.emptyReason === "string" ? account.emptyReason : null}
                        {(Array.isArray(account.balances) ? account.balances.filter(isRecord) : []).map((b, j) => (
                            <div key={j}>{t("statusBar.usage.balance", { value: b.unlimited === true ? "∞" : isFiniteNumber(b.balance) ? b.balance : "—" })}</div>
                        ))}
                    </div>
                ))}
            </>
        );
    }
    if (agent === "codex" && isRecord(value.rateLimitResetCredits) && isFiniteNumber(value.rateLimitResetCredits.availableCount)) {
        return <div>{t("statusBar.usage.credits", { value: value.rateLimitResetCredits.availableCount })}</div>;
    }
    return null;
}

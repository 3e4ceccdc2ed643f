// The status bar's usage views: one per quota source ("codex", "qoder", "opencode", "antigravity",
// and "claude:" + session id for Claude), the rules of when each is polled again, and how a
// snapshot's quota windows are shown. Pure: time comes in as `now` (ms).
//
// Invariants:
// - A result replaces the value unless the stored value has a newer `checkedAt`; any result clears
//   the error and the transport failure count.
// - A transport failure keeps the value, records the error, counts one more failure and sets
//   `transportRetryAt` = now + min(180 s × 2^min(failures − 1, 4), 1,800 s).
// - The next poll is at `transportRetryAt` when that lies ahead; else at the snapshot's
//   `nextRetryAt` kept between 1 s and 180 s ahead; else 180 s ahead.
import { isFiniteNumber, isRecord, type JsonRecord } from "../../core/values";

export type UsageAgent = "codex" | "qoder" | "opencode" | "antigravity" | "claude";

export const USAGE_EVENTS: Record<Exclude<UsageAgent, "claude">, string> & { claude: string } = {
    codex: "codex-rate-limits-updated",
    qoder: "qoder-usage-updated",
    opencode: "opencode-usage-updated",
    antigravity: "antigravity-usage-updated",
    claude: "claude-rate-limits-update",
};

export const USAGE_COMMANDS: Record<UsageAgent, string> = {
    codex: "get_codex_rate_limits",
    qoder: "get_qoder_usage",
    opencode: "get_opencode_usage",
    antigravity: "get_antigravity_usage",
    claude: "get_claude_rate_limits",
};

export interface UsageView {
    value: JsonRecord | null;
    loading: boolean;
    error: string | null;
    transportFailures: number;
    transportRetryAt: number | null;
}

export const EMPTY_VIEW: UsageView = { value: null, loading: false, error: null, transportFailures: 0, transportRetryAt: null };

const SECOND = 1000;
const REFRESH_MS = 180 * SECOND;
const MAX_BACKOFF_MS = 1800 * SECOND;

/** The view key of an agent's active session; null for agents without a quota source. */
export function usageViewKey(agentId: string | null, sessionId: string | null): string | null {
    switch (agentId) {
        case "codex":
        case "qoder":
        case "opencode":
        case "antigravity":
            return agentId;
        case "claude":
            return sessionId === null ? null : `claude:${sessionId}`;
        default:
            return null;
    }
}

export function agentOfKey(key: string): UsageAgent {
    return key.startsWith("claude:") ? "claude" : (key as UsageAgent);
}

function checkedAt(value: JsonRecord | null): number {
    return value !== null && isFiniteNumber(value.checkedAt) ? value.checkedAt : -Infinity;
}

export function applyResult(view: UsageView, snapshot: unknown): UsageView {
    const base = { ...view, error: null, transportFailures: 0, transportRetryAt: null };
    if (!isRecord(snapshot)) return base;
    if (checkedAt(view.value) > checkedAt(snapshot)) return base;
    return { ...base, value: snapshot };
}

export function applyTransportFailure(view: UsageView, error: unknown, now: number): UsageView {
    const failures = view.transportFailures + 1;
    const delay = Math.min(REFRESH_MS * 2 ** Math.min(failures - 1, 4), MAX_BACKOFF_MS);
    return { ...view, error: String(error), transportFailures: failures, transportRetryAt: now + delay };
}

/** Milliseconds until the next automatic poll. */
export function nextPollDelay(view: UsageView, now: number): number {
    if (view.transportRetryAt !== null && view.transportRetryAt > now) return view.transportRetryAt - now;
    const retry = view.value?.nextRetryAt;
    if (isFiniteNumber(retry)) return Math.min(Math.max(retry - now, SECOND), REFRESH_MS);
    return REFRESH_MS;
}

// ----- showing the windows -----

export interface ShownWindow {
    key: string;
    /** A catalogue key under "statusBar.quota." with its options, or a text shown as it is. */
    label: { key: string; options?: Record<string, unknown> } | { text: string };
    bucketName: string | null;
    remainingPercent: number;
    resetsAt: number | null;
}

const KNOWN_LABELS = new Set(["monthly", "monthlySpend", "dailySpend", "weeklySpend", "spendLimit", "extraUsage"]);

export function remainingOf(usedPercent: number): number {
    return Math.min(100, Math.max(0, Math.round(100 - usedPercent)));
}

function windowLabel(label: unknown, minutes: unknown): ShownWindow["label"] {
    if (typeof label === "string" && label !== "") return KNOWN_LABELS.has(label) ? { key: label } : { text: label };
    const m = isFiniteNumber(minutes) ? minutes : 0;
    if (m === 10080) return { key: "weekly" };
    if (m > 0 && m % 1440 === 0) return { key: "days", options: { count: m / 1440 } };
    if (m > 0 && m % 60 === 0) return { key: "hours", options: { count: m / 60 } };
    if (m > 0) return { key: "minutes", options: { count: m } };
    return { key: "unknownWindow" };
}

function shown(raw: unknown, key: string): ShownWindow[] {
    if (!isRecord(raw) || !isFiniteNumber(raw.usedPercent)) return [];
    return [
        {
            key,
            label: windowLabel(raw.label, raw.windowMinutes),
            bucketName: typeof raw.bucketName === "string" && raw.bucketName !== "" ? raw.bucketName : null,
            remainingPercent: remainingOf(raw.usedPercent),
            resetsAt: isFiniteNumber(raw.resetsAt) ? raw.resetsAt : null,
        },
    ];
}

/** The windows of a Codex, Claude or OpenCode-account snapshot: its `quotaWindows` with a finite
 * `usedPercent`, or else its `session` and `weekly` windows. */
export function quotaWindowsOf(snapshot: JsonRecord): ShownWindow[] {
    const listed = Array.isArray(snapshot.quotaWindows) ? snapshot.quotaWindows.flatMap((w, i) => shown(w, isRecord(w) && typeof w.id === "string" ? w.id : String(i))) : [];
    if (listed.length > 0) return listed;
    return [...shown(snapshot.session, "session"), ...shown(snapshot.weekly, "weekly")];
}

/** The windows a snapshot of `agent` shows in the chip. */
export function chipWindows(agent: UsageAgent, snapshot: JsonRecord | null): ShownWindow[] {
    if (snapshot === null) return [];
    switch (agent) {
        case "codex":
        case "claude":
            return quotaWindowsOf(snapshot);
        case "opencode":
            return (Array.isArray(snapshot.accounts) ? snapshot.accounts : []).flatMap((account) => (isRecord(account) ? quotaWindowsOf(account) : []));
        case "antigravity":
            return (Array.isArray(snapshot.windows) ? snapshot.windows : []).flatMap((w, i) =>
                isRecord(w) && isFiniteNumber(w.remainingPercent)
                    ? [
                          {
                              key: typeof w.id === "string" ? w.id : String(i),
                              label: { text: `${String(w.scope ?? "")} · ${String(w.window ?? "")}` },
                              bucketName: null,
                              remainingPercent: Math.min(100, Math.max(0, Math.round(w.remainingPercent))),
                              resetsAt: null,
                          },
                      ]
                    : [],
            );
        case "qoder": {
            const used = isFiniteNumber(snapshot.totalUsagePercentage)
                ? snapshot.totalUsagePercentage
                : isRecord(snapshot.userQuota) && isFiniteNumber(snapshot.userQuota.percentage)
                  ? snapshot.userQuota.percentage
                  : null;
            return used === null ? [] : [{ key: "total", label: { key: "unknownWindow" }, bucketName: null, remainingPercent: remainingOf(used), resetsAt: null }];
        }
    }
}

/** "chatgpt_plus" -> "ChatGPT Plus". */
export function formatPlanType(plan: string): string {
    return plan
        .split(/[\s_-]+/)
        .filter((word) => word !== "")
        .map((word) => (word.toLowerCase() === "chatgpt" ? "ChatGPT" : word.charAt(0).toUpperCase() + word.slice(1)))
        .join(" ");
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local "YYYY-MM-DD HH:MM". */
export function formatResetTime(ms: number): string {
    const d = new Date(ms);
    return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The age of data as a catalogue key under "statusBar.codexUsage." with its options. */
export function dataAge(updatedAt: number, now: number): { key: string; options?: Record<string, unknown> } {
    const age = Math.max(0, now - updatedAt);
    if (age < 60 * SECOND) return { key: "updatedNow" };
    if (age < 3600 * SECOND) return { key: "updatedMinutes", options: { count: Math.floor(age / (60 * SECOND)) } };
    return { key: "updatedHours", options: { count: Math.floor(age / (3600 * SECOND)) } };
}

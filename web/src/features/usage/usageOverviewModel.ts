// The home view's figures from an AgentUsageOverview: ranges, the 26-week heatmap, the models tab,
// daily activity and the sources line. Pure functions over date texts ("YYYY-MM-DD", local days as
// the back end keyed them); "today" is always passed in, never read from the clock here.
//
// Day arithmetic runs on the civil calendar (UTC day numbers), so no time zone or daylight saving
// change can shift a cell.
import type { AgentUsageOverview, AgentUsageProviderSummary } from "./usageTypes";

export type UsageRange = "all" | "7d" | "30d";
export type GreetingPeriod = "morning" | "noon" | "afternoon" | "evening";

const DAY_MS = 86_400_000;

export function dayNumber(date: string): number | null {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(date);
    if (!m) return null;
    return Math.floor(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / DAY_MS);
}

export function dateOfDay(day: number): string {
    return new Date(day * DAY_MS).toISOString().slice(0, 10);
}

/** The local calendar date of an instant, as the back end keys its days. */
export function localDateKey(at: Date): string {
    const p = (n: number) => String(n).padStart(2, "0");
    return `${at.getFullYear()}-${p(at.getMonth() + 1)}-${p(at.getDate())}`;
}

export function greetingPeriod(hour: number): GreetingPeriod {
    if (hour >= 5 && hour <= 10) return "morning";
    if (hour === 11 || hour === 12) return "noon";
    if (hour >= 13 && hour <= 17) return "afternoon";
    return "evening";
}

/** Whether the overview should be fetched again (forced): shown, and the last fetch 300 s ago or never. */
export function overviewIsStale(lastFetchMs: number | null, nowMs: number, visible: boolean): boolean {
    return visible && (lastFetchMs === null || nowMs - lastFetchMs >= 300_000);
}

export interface RangeFigures {
    totalTokens: number;
    totalMessages: number;
    totalSessions: number;
    activeDays: number;
    averageDailyTokens: number;
    favoriteModel: string;
}

/** The dates of the range, or null for "all". The range ends at lastComputedDate (else today). */
export function rangeDays(range: UsageRange, end: string): { first: number; last: number } | null {
    if (range === "all") return null;
    const last = dayNumber(end);
    if (last === null) return null;
    return { first: last - (range === "7d" ? 6 : 29), last };
}

function inRange(date: string, span: { first: number; last: number } | null): boolean {
    if (span === null) return true;
    const d = dayNumber(date);
    return d !== null && d >= span.first && d <= span.last;
}

export function isCountedModel(name: string, tokens: number): boolean {
    return name.trim() !== "" && !["unknown", "n/a", "null", "undefined"].includes(name.trim().toLowerCase()) && tokens > 0;
}

export function rangeFigures(overview: AgentUsageOverview, range: UsageRange, today: string): RangeFigures {
    const span = rangeDays(range, overview.lastComputedDate ?? today);
    const models = new Map<string, number>();
    const dates = new Set<string>();
    let tokens = 0;
    for (const day of overview.dailyModelTokens) {
        if (!inRange(day.date, span)) continue;
        for (const [model, count] of Object.entries(day.tokensByModel)) {
            tokens += count;
            models.set(model, (models.get(model) ?? 0) + count);
            if (count > 0) dates.add(day.date);
        }
    }
    let messages = 0;
    let sessions = 0;
    for (const day of overview.dailyActivity) {
        if (!inRange(day.date, span)) continue;
        messages += day.messageCount;
        sessions += day.sessionCount;
        if (day.messageCount > 0 || day.sessionCount > 0) dates.add(day.date);
    }
    let favorite: string | null = null;
    let best = 0;
    for (const [model, count] of models) {
        if (isCountedModel(model, count) && count > best) {
            favorite = model;
            best = count;
        }
    }
    const s = overview.summary;
    const all = range === "all";
    const totalTokens = all ? s.totalTokens : tokens;
    return {
        totalTokens,
        totalMessages: all ? s.totalMessages : messages,
        totalSessions: all ? s.totalSessions : sessions,
        activeDays: all ? s.activeDays : dates.size,
        averageDailyTokens: Math.round(totalTokens / Math.max(1, all ? s.activeDays : dates.size)),
        favoriteModel: favorite ?? s.favoriteModel ?? "N/A",
    };
}

export const HEATMAP_WEEKS = 26;

export function heatmapLevel(tokens: number): 0 | 1 | 2 | 3 | 4 | 5 {
    if (tokens <= 0) return 0;
    if (tokens < 1_000_000) return 1;
    if (tokens < 5_000_000) return 2;
    if (tokens < 10_000_000) return 3;
    if (tokens < 25_000_000) return 4;
    return 5;
}

export interface HeatmapCell {
    date: string;
    tokens: number;
    level: 0 | 1 | 2 | 3 | 4 | 5;
    active: boolean;
    future: boolean;
    pending: boolean;
}

export interface HeatmapColumn {
    cells: HeatmapCell[]; // Sunday first
    monthLabel: number | null; // 0-11 when the column starts a new month
}

/** 26 weeks of 7 days; the last week ends on the Saturday on or after lastComputedDate (else today). */
export function heatmapColumns(overview: AgentUsageOverview, today: string): HeatmapColumn[] {
    const end = overview.lastComputedDate ?? today;
    const endDay = dayNumber(end) ?? dayNumber(today) ?? 0;
    const todayDay = dayNumber(today) ?? endDay;
    const computedDay = dayNumber(overview.lastComputedDate ?? today) ?? todayDay;
    // 1970-01-01 was a Thursday: (day + 4) % 7 is the weekday with Sunday 0.
    const weekday = (((endDay + 4) % 7) + 7) % 7;
    const saturday = endDay + (6 - weekday);
    const first = saturday - 181;
    const tokens = new Map(overview.heatmap.map((d) => [d.date, d.tokenCount]));
    const columns: HeatmapColumn[] = [];
    let previousMonth: number | null = null;
    for (let w = 0; w < HEATMAP_WEEKS; w++) {
        const cells: HeatmapCell[] = [];
        const months = new Map<number, number>();
        for (let d = 0; d < 7; d++) {
            const day = first + w * 7 + d;
            const date = dateOfDay(day);
            const count = tokens.get(date) ?? 0;
            const month = Number(date.slice(5, 7)) - 1;
            months.set(month, (months.get(month) ?? 0) + 1);
            cells.push({
                date,
                tokens: count,
                level: heatmapLevel(count),
                active: tokens.has(date),
                future: day > todayDay,
                pending: day > computedDay && day <= todayDay,
            });
        }
        const major = [...months.entries()].sort((a, b) => b[1] - a[1])[0][0];
        columns.push({ cells, monthLabel: major !== previousMonth ? major : null });
        previousMonth = major;
    }
    return columns;
}

export interface ModelDay {
    date: string;
    parts: { model: string; tokens: number }[];
    total: number;
}

/** The models tab: counted models ordered by their total in the range, days without tokens left out. */
export function modelSeries(overview: AgentUsageOverview, range: UsageRange, today: string): { models: string[]; days: ModelDay[] } {
    const span = rangeDays(range, overview.lastComputedDate ?? today);
    const totals = new Map<string, number>();
    const picked = overview.dailyModelTokens.filter((d) => inRange(d.date, span));
    for (const day of picked)
        for (const [model, count] of Object.entries(day.tokensByModel))
            if (count > 0) totals.set(model, (totals.get(model) ?? 0) + count);
    const models = [...totals.entries()]
        .filter(([model, total]) => isCountedModel(model, total))
        .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
        .map(([model]) => model);
    const days: ModelDay[] = [];
    for (const day of picked) {
        const parts = models.map((model) => ({ model, tokens: day.tokensByModel[model] ?? 0 })).filter((p) => p.tokens > 0);
        const total = parts.reduce((sum, p) => sum + p.tokens, 0);
        if (total > 0) days.push({ date: day.date, parts, total });
    }
    return { models, days };
}

/** Daily messages and sessions of the range (the last 30 recorded days for "all"). */
export function dailyActivitySeries(overview: AgentUsageOverview, range: UsageRange, today: string) {
    const span = rangeDays(range, overview.lastComputedDate ?? today);
    const days = overview.dailyActivity.filter((d) => inRange(d.date, span));
    return range === "all" ? days.slice(-30) : days;
}

function hasData(p: AgentUsageProviderSummary): boolean {
    return p.totalTokens > 0 || p.totalSessions > 0 || p.totalMessages > 0;
}

export function sourcesLine(providers: AgentUsageProviderSummary[]) {
    const supported = (p: AgentUsageProviderSummary) => p.capability !== "unsupported";
    const scope = providers.filter((p) => supported(p) && (p.lastError === null || hasData(p)));
    const partial = scope.filter((p) => p.capability === "partial" || p.tokenDataIncomplete || p.lastError !== null);
    const unavailable = providers.filter((p) => !supported(p) || (p.lastError !== null && !hasData(p)));
    return { scope: scope.map((p) => p.label), partial: partial.map((p) => p.label), unavailable: unavailable.map((p) => p.label) };
}

/** Compact token counts: 950, 12.3K, 4.56M, 1.2B. */
export function formatTokens(n: number): string {
    if (n < 1000) return String(n);
    if (n < 1_000_000) return `${(n / 1000).toFixed(n < 10_000 ? 2 : 1).replace(/\.?0+$/, "")}K`;
    if (n < 1_000_000_000) return `${(n / 1_000_000).toFixed(2).replace(/\.?0+$/, "")}M`;
    return `${(n / 1_000_000_000).toFixed(2).replace(/\.?0+$/, "")}B`;
}

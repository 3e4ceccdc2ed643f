// The main stage with no tab open: a greeting and the usage overview of all agents (ranges,
// summary cards, the 26-week heatmap, the models tab, daily activity and the sources line).
//
// Refresh rules: the window's cached overview shows at once; a forced fetch runs when the document
// is visible and the last one is 300 s old, checked at once, every 30 s, on focus and on becoming
// visible; the history-changed event and the refresh button fetch at once. One fetch at a time. A
// failure keeps the last data and marks it.
import { Button, Segmented, Tabs } from "antd";
import { ReloadOutlined } from "@ant-design/icons";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { cachedAgentUsageOverview, getAgentUsageOverview, USAGE_HISTORY_CHANGED_EVENT } from "./commands";
import { ActivityBars, ModelBars, UsageHeatmap } from "./UsageCharts";
import {
    dailyActivitySeries,
    formatTokens,
    greetingPeriod,
    heatmapColumns,
    localDateKey,
    modelSeries,
    overviewIsStale,
    rangeFigures,
    sourcesLine,
    type GreetingPeriod,
    type UsageRange,
} from "./usageOverviewModel";
import type { AgentUsageOverview } from "./usageTypes";
import "./homeView.css";

const GREETING_KEYS: Record<GreetingPeriod, [string, string]> = {
    morning: ["home.overview.greetingMorning1", "home.overview.greetingMorning2"],
    noon: ["home.overview.greetingNoon1", "home.overview.greetingNoon2"],
    afternoon: ["home.overview.greetingAfternoon1", "home.overview.greetingAfternoon2"],
    evening: ["home.overview.greetingEvening1", "home.overview.greetingEvening2"],
};

function useGreeting(): string {
    const { t } = useTranslation();
    const [period, setPeriod] = useState<GreetingPeriod>(() => greetingPeriod(new Date().getHours()));
    const variant = useRef(Math.random() < 0.5 ? 0 : 1);
    useEffect(() => {
        const check = () => setPeriod(greetingPeriod(new Date().getHours()));
        const timer = window.setInterval(check, 60_000);
        window.addEventListener("focus", check);
        return () => {
            window.clearInterval(timer);
            window.removeEventListener("focus", check);
        };
    }, []);
    return t(GREETING_KEYS[period][variant.current]);
}

function useOverview() {
    const [overview, setOverview] = useState<AgentUsageOverview | null>(() => cachedAgentUsageOverview());
    const [error, setError] = useState<string | null>(null);
    const [lastFetch, setLastFetch] = useState<number | null>(null);
    const running = useRef(false);
    const lastFetchRef = useRef<number | null>(null);
    const fetchNow = useCallback(async () => {
        if (running.current) return;
        running.current = true;
        try {
            const fresh = await getAgentUsageOverview(true);
            setOverview(fresh);
            setError(null);
            lastFetchRef.current = Date.now();
            setLastFetch(lastFetchRef.current);
        } catch (e) {
            setError(errorText(e));
        } finally {
            running.current = false;
        }
    }, []);
    useEffect(() => {
        const check = () => {
            if (overviewIsStale(lastFetchRef.current, Date.now(), document.visibilityState !== "hidden")) void fetchNow();
        };
        check();
        const timer = window.setInterval(check, 30_000);
        const now = () => void fetchNow();
        window.addEventListener("focus", check);
        document.addEventListener("visibilitychange", check);
        window.addEventListener(USAGE_HISTORY_CHANGED_EVENT, now);
        return () => {
            window.clearInterval(timer);
            window.removeEventListener("focus", check);
            document.removeEventListener("visibilitychange", check);
            window.removeEventListener(USAGE_HISTORY_CHANGED_EVENT, now);
        };
    }, [fetchNow]);
    return { overview, error, lastFetch, refresh: fetchNow };
}

function durationText(ms: number): string {
    const minutes = Math.round(ms / 60_000);
    return minutes < 60 ? `${minutes}m` : `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

export function HomeView() {
    const { t } = useTranslation();
    const greeting = useGreeting();
    const { overview, error, lastFetch, refresh } = useOverview();
    const [range, setRange] = useState<UsageRange>("all");
    const today = localDateKey(new Date());
    const figures = useMemo(() => (overview ? rangeFigures(overview, range, today) : null), [overview, range, today]);
    const columns = useMemo(() => (overview ? heatmapColumns(overview, today) : []), [overview, today]);
    const models = useMemo(() => (overview ? modelSeries(overview, range, today) : { models: [], days: [] }), [overview, range, today]);
    const activity = useMemo(() => (overview ? dailyActivitySeries(overview, range, today) : []), [overview, range, today]);
    const sources = useMemo(() => (overview ? sourcesLine(overview.providers) : null), [overview]);

    return (
        <section className="mivora-home-view" data-view="usage-overview">
            <header className="mivora-home-header">
                <h2 className="mivora-home-greeting">{greeting}</h2>
                <div className="mivora-home-tools">
                    <Segmented<UsageRange>
                        value={range}
                        onChange={setRange}
                        data-control="usage-range"
                        options={[
                            { value: "all", label: t("home.overview.rangeAll") },
                            { value: "7d", label: t("home.overview.range7d") },
                            { value: "30d", label: t("home.overview.range30d") },
                        ]}
                    />
                    <Button icon={<ReloadOutlined />} size="small" data-action="refresh-usage" onClick={() => void refresh()} aria-label={t("home.overview.refresh")} />
                </div>
            </header>
            {error !== null && overview === null && (
                <p className="mivora-home-error" data-usage-state="error">
                    {t("home.overview.error", { error })}
                </p>
            )}
            {error !== null && overview !== null && (
                <p className="mivora-home-error" data-usage-state="refresh-failed">
                    {t("home.overview.refreshFailed", { error })}
                </p>
            )}
            {lastFetch !== null && <p className="mivora-home-refreshed">{t("home.overview.lastRefreshed", { time: new Date(lastFetch).toLocaleTimeString() })}</p>}
            {overview === null && error === null && <p className="mivora-home-loading">{t("home.overview.loading")}</p>}
            {overview !== null && figures !== null && (
                <>
                    <div className="mivora-home-cards" data-usage-range={range}>
                        <Card name="totalTokens" label={t("home.overview.totalTokens")} value={formatTokens(figures.totalTokens)} raw={figures.totalTokens} />
                        <Card name="messages" label={t("home.overview.messages")} value={String(figures.totalMessages)} raw={figures.totalMessages} />
                        <Card name="sessions" label={t("home.overview.sessions")} value={String(figures.totalSessions)} raw={figures.totalSessions} />
                        <Card name="activeDays" label={t("home.overview.activeDays")} value={String(figures.activeDays)} raw={figures.activeDays} />
                        <Card name="averageDaily" label={t("home.overview.averageDaily")} value={formatTokens(figures.averageDailyTokens)} raw={figures.averageDailyTokens} />
                        <Card name="currentStreak" label={t("home.overview.currentStreak")} value={t("home.overview.days", { count: overview.summary.currentStreakDays })} raw={overview.summary.currentStreakDays} />
                        <Card name="longestStreak" label={t("home.overview.longestStreak")} value={t("home.overview.days", { count: overview.summary.longestStreakDays })} raw={overview.summary.longestStreakDays} />
                        <Card name="favoriteModel" label={t("home.overview.favoriteModel")} value={figures.favoriteModel} raw={figures.favoriteModel} />
                        <Card name="peakHour" label={t("home.overview.peakHour")} value={overview.summary.peakHour === null ? "N/A" : `${overview.summary.peakHour}:00`} raw={overview.summary.peakHour ?? ""} />
                        <Card name="longestSession" label={t("home.overview.longestSession")} value={durationText(overview.summary.longestSessionMs)} raw={overview.summary.longestSessionMs} />
                    </div>
                    {overview.summary.tokenDataIncomplete && <p className="mivora-home-note" data-usage-note="incomplete">{t("home.overview.incomplete")}</p>}
                    <Tabs
                        size="small"
                        items={[
                            { key: "heatmap", label: t("home.overview.tabHeatmap"), children: <UsageHeatmap columns={columns} /> },
                            {
                                key: "models",
                                label: t("home.overview.tabModels"),
                                children: models.days.length === 0 ? <p className="mivora-home-empty">{t("home.overview.noData")}</p> : <ModelBars models={models.models} days={models.days} />,
                            },
                        ]}
                    />
                    <h3 className="mivora-home-subtitle">{t("home.overview.dailyActivity")}</h3>
                    {activity.length === 0 ? <p className="mivora-home-empty">{t("home.overview.noData")}</p> : <ActivityBars days={activity} />}
                    {sources !== null && (
                        <p className="mivora-home-sources" data-usage-sources="">
                            {sources.scope.length > 0 ? t("home.overview.usageScope", { sources: sources.scope.join("、") }) : t("home.overview.scopeNone")}
                            {sources.partial.length > 0 && <> · {t("home.overview.partialSources", { sources: sources.partial.join("、") })}</>}
                            {sources.unavailable.length > 0 && <> · {t("home.overview.unavailableSources", { sources: sources.unavailable.join("、") })}</>}
                        </p>
                    )}
                </>
            )}
        </section>
    );
}

function Card({ name, label, value, raw }: { name: string; label: string; value: string; raw: number | string }) {
    return (
        <div className="mivora-home-card" data-card={name} data-value={String(raw)}>
            <span className="mivora-home-card-label">{label}</span>
            <span className="mivora-home-card-value">{value}</span>
        </div>
    );
}

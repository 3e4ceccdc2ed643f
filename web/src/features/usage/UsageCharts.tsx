// The home view's charts, drawn as small SVG components: the 26-week heatmap, the models tab's
// stacked daily bars and the daily activity bars. Every cell and bar carries a <title> with its
// date and figures, so they can be read without the colours.
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { formatTokens, type HeatmapColumn, type ModelDay } from "./usageOverviewModel";

const CELL = 11;
const GAP = 3;
const LEVEL_KEYS = ["level0", "level1", "level2", "level3", "level4", "level5"] as const;
export const MODEL_COLORS = ["#4f7cff", "#22a06b", "#e5a50a", "#d6409f", "#14b8a6", "#ef4444", "#f97316", "#84cc16", "#0ea5e9", "#6366f1", "#b45309", "#8b5cf6"];

function monthName(month: number, language: string): string {
    return new Intl.DateTimeFormat(language, { month: "short", timeZone: "UTC" }).format(new Date(Date.UTC(2020, month, 1)));
}

function weekdayName(sundayIndex: number, language: string): string {
    // 2020-03-01 was a Sunday.
    return new Intl.DateTimeFormat(language, { weekday: "short", timeZone: "UTC" }).format(new Date(Date.UTC(2020, 2, 1 + sundayIndex)));
}

export const UsageHeatmap = memo(function UsageHeatmap({ columns }: { columns: HeatmapColumn[] }) {
    const { t, i18n } = useTranslation();
    const left = 30;
    const top = 16;
    const width = left + columns.length * (CELL + GAP);
    const height = top + 7 * (CELL + GAP);
    return (
        <svg className="mivora-usage-heatmap" width={width} height={height} role="img" aria-label={t("home.overview.tabHeatmap")}>
            {[1, 3, 5].map((row) => (
                <text key={row} x={0} y={top + row * (CELL + GAP) + CELL - 2} className="mivora-usage-axis">
                    {weekdayName(row, i18n.language)}
                </text>
            ))}
            {columns.map((column, w) => (
                <g key={w} transform={`translate(${left + w * (CELL + GAP)},0)`}>
                    {column.monthLabel !== null && (
                        <text x={0} y={10} className="mivora-usage-axis">
                            {monthName(column.monthLabel, i18n.language)}
                        </text>
                    )}
                    {column.cells.map((cell, d) => {
                        const level = t(`home.overview.${LEVEL_KEYS[cell.level]}`);
                        const label = cell.future
                            ? cell.date
                            : cell.pending
                              ? t("home.overview.heatmapPending", { date: cell.date })
                              : t("home.overview.heatmapCell", { date: cell.date, level, tokens: formatTokens(cell.tokens) });
                        return (
                            <rect
                                key={cell.date}
                                y={top + d * (CELL + GAP)}
                                width={CELL}
                                height={CELL}
                                rx={2}
                                data-date={cell.date}
                                data-level={cell.level}
                                data-state={cell.future ? "future" : cell.pending ? "pending" : cell.active ? "active" : "empty"}
                                className={`mivora-usage-cell level-${cell.level}${cell.future ? " future" : ""}${cell.pending ? " pending" : ""}`}
                                aria-label={label}
                            >
                                <title>{label}</title>
                            </rect>
                        );
                    })}
                </g>
            ))}
        </svg>
    );
});

export const ModelBars = memo(function ModelBars({ models, days }: { models: string[]; days: ModelDay[] }) {
    const { t } = useTranslation();
    const height = 140;
    const bar = Math.max(4, Math.min(18, Math.floor(560 / Math.max(1, days.length)) - 2));
    const max = Math.max(1, ...days.map((d) => d.total));
    const color = (model: string) => MODEL_COLORS[models.indexOf(model) % MODEL_COLORS.length];
    return (
        <div className="mivora-usage-models">
            <svg width={days.length * (bar + 2)} height={height} role="img" aria-label={t("home.overview.tabModels")}>
                {days.map((day, i) => {
                    let y = height;
                    return (
                        <g key={day.date} data-date={day.date} transform={`translate(${i * (bar + 2)},0)`}>
                            {day.parts.map((part) => {
                                const h = Math.max(1, (part.tokens / max) * (height - 4));
                                y -= h;
                                const label = `${day.date} · ${part.model}: ${formatTokens(part.tokens)}`;
                                return (
                                    <rect key={part.model} y={y} width={bar} height={h} fill={color(part.model)} data-model={part.model} data-tokens={part.tokens}>
                                        <title>{label}</title>
                                    </rect>
                                );
                            })}
                        </g>
                    );
                })}
            </svg>
            <ul className="mivora-usage-legend">
                {models.map((model) => (
                    <li key={model} data-model={model}>
                        <span style={{ background: color(model) }} />
                        {model}
                    </li>
                ))}
            </ul>
        </div>
    );
});

export const ActivityBars = memo(function ActivityBars({ days }: { days: { date: string; messageCount: number; sessionCount: number }[] }) {
    const { t } = useTranslation();
    const height = 80;
    const bar = Math.max(4, Math.min(14, Math.floor(560 / Math.max(1, days.length)) - 2));
    const max = Math.max(1, ...days.map((d) => d.messageCount));
    return (
        <svg className="mivora-usage-activity" width={days.length * (bar + 2)} height={height} role="img" aria-label={t("home.overview.dailyActivity")}>
            {days.map((day, i) => {
                const h = Math.max(day.messageCount > 0 ? 2 : 0, (day.messageCount / max) * (height - 2));
                const label = t("home.overview.activityBar", { date: day.date, messages: day.messageCount, sessions: day.sessionCount });
                return (
                    <rect key={day.date} x={i * (bar + 2)} y={height - h} width={bar} height={h} data-date={day.date} className="mivora-usage-activity-bar">
                        <title>{label}</title>
                    </rect>
                );
            })}
        </svg>
    );
});

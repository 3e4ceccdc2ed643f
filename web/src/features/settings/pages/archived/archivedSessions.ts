// The archived sessions of every project as the archive page lists them: filters, order, groups
// by project and pages; and the page's actions on the store's two session maps (restore, delete,
// delete all), as plain functions of the maps.
import type { WorkspaceSession } from "../../../sessions/sessionTypes";
import { lastPathSegment } from "../../../../core/paths";

export type ArchiveSort = "recent" | "oldest" | "name";
export const PAGE_SIZES = [20, 50, 100] as const;
export type PageSize = (typeof PAGE_SIZES)[number];

export interface ArchivedRow {
    session: WorkspaceSession;
    projectPath: string;
    projectLabel: string;
    /** The agent the filter knows it by: the session's agent, "claude" when it has none. */
    agentKey: string;
    archivedAt: number;
}

export interface ArchiveFilter {
    text: string;
    agent: string | null;
    project: string | null;
    sort: ArchiveSort;
}

type SessionMap = Record<string, WorkspaceSession[]>;

export function archivedRows(archive: SessionMap): ArchivedRow[] {
    const rows: ArchivedRow[] = [];
    for (const [projectPath, sessions] of Object.entries(archive)) {
        for (const session of sessions) {
            rows.push({
                session,
                projectPath,
                projectLabel: lastPathSegment(projectPath) || projectPath,
                agentKey: session.agentId ?? "claude",
                archivedAt: typeof session.archivedAt === "number" ? session.archivedAt : session.createdAt,
            });
        }
    }
    return rows;
}

/** The label of an agent key in the filter: shells by what they are called, agents by their id. */
export function agentKeyLabel(agentKey: string): string {
    if (agentKey === "powershell") return "PowerShell";
    if (agentKey === "cmd") return "CMD";
    return agentKey;
}

export function filteredRows(rows: readonly ArchivedRow[], filter: ArchiveFilter): ArchivedRow[] {
    const query = filter.text.trim().toLowerCase();
    const kept = rows.filter(
        (row) =>
            (filter.agent === null || row.agentKey === filter.agent) &&
            (filter.project === null || row.projectPath === filter.project) &&
            (query === "" || [row.session.name, row.projectLabel, row.projectPath, agentKeyLabel(row.agentKey)].some((text) => text.toLowerCase().includes(query))),
    );
    const byName = (a: ArchivedRow, b: ArchivedRow) => a.session.name.localeCompare(b.session.name);
    switch (filter.sort) {
        case "recent":
            return kept.sort((a, b) => b.archivedAt - a.archivedAt || byName(a, b));
        case "oldest":
            return kept.sort((a, b) => a.archivedAt - b.archivedAt || byName(a, b));
        case "name":
            return kept.sort((a, b) => byName(a, b) || b.archivedAt - a.archivedAt);
    }
}

/** The choices of the agent and project filters. */
export function filterChoices(rows: readonly ArchivedRow[]): { agents: string[]; projects: { path: string; label: string }[] } {
    const agents = [...new Set(rows.map((row) => row.agentKey))].sort();
    const projects = new Map<string, string>();
    for (const row of rows) projects.set(row.projectPath, row.projectLabel);
    return {
        agents,
        projects: [...projects].map(([path, label]) => ({ path, label })).sort((a, b) => a.label.localeCompare(b.label) || a.path.localeCompare(b.path)),
    };
}

export interface ArchiveGroup {
    projectPath: string;
    projectLabel: string;
    rows: ArchivedRow[];
}

/** One page of the ordered rows, grouped by project in the order the page meets them. */
export function pageGroups(rows: readonly ArchivedRow[], page: number, pageSize: PageSize): ArchiveGroup[] {
    const slice = rows.slice(page * pageSize, (page + 1) * pageSize);
    const groups = new Map<string, ArchiveGroup>();
    for (const row of slice) {
        const group = groups.get(row.projectPath) ?? { projectPath: row.projectPath, projectLabel: row.projectLabel, rows: [] };
        group.rows.push(row);
        groups.set(row.projectPath, group);
    }
    return [...groups.values()];
}

export type ArchiveTime = { key: "settings.archived.todayAt" | "settings.archived.yesterdayAt"; time: Date } | { key: null; time: Date };

/** Today or yesterday (local days) with the time, else the date. */
export function archiveTime(at: number, now: number): ArchiveTime {
    const day = (ms: number) => {
        const date = new Date(ms);
        return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
    };
    const today = day(now);
    const yesterday = day(today - 12 * 60 * 60 * 1000);
    const time = new Date(at);
    if (day(at) === today) return { key: "settings.archived.todayAt", time };
    if (day(at) === yesterday) return { key: "settings.archived.yesterdayAt", time };
    return { key: null, time };
}

export interface SessionMaps {
    projectSessions: SessionMap;
    projectArchivedSessions: SessionMap;
}

/** Moves the archived sessions `ids` back into their projects' session lists. */
export function restoreArchived(maps: SessionMaps, ids: ReadonlySet<string>): SessionMaps {
    const projectSessions = { ...maps.projectSessions };
    const projectArchivedSessions: SessionMap = {};
    for (const [projectPath, archived] of Object.entries(maps.projectArchivedSessions)) {
        const back = archived.filter((session) => ids.has(session.id));
        projectArchivedSessions[projectPath] = archived.filter((session) => !ids.has(session.id));
        if (back.length === 0) continue;
        const live = (projectSessions[projectPath] ?? []).filter((session) => !ids.has(session.id));
        projectSessions[projectPath] = [...live, ...back.map((session) => ({ ...session, archived: false, archivedAt: null }))];
    }
    return { projectSessions, projectArchivedSessions };
}

/** Deletes the archived sessions `ids` (of whichever project). */
export function deleteArchived(archive: SessionMap, ids: ReadonlySet<string>): SessionMap {
    return Object.fromEntries(Object.entries(archive).map(([projectPath, sessions]) => [projectPath, sessions.filter((session) => !ids.has(session.id))]));
}

/** Deletes the archive of every project, not only the open one. */
export function deleteAllArchived(archive: SessionMap): SessionMap {
    return Object.fromEntries(Object.keys(archive).map((projectPath) => [projectPath, []]));
}

/** The selection with only the rows that still exist. */
export function keepExisting(selection: ReadonlySet<string>, rows: readonly ArchivedRow[]): Set<string> {
    const existing = new Set(rows.map((row) => row.session.id));
    return new Set([...selection].filter((id) => existing.has(id)));
}

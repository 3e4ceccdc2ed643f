// The recent projects' part of the window's store: the list the window shows (kept in step with
// the other windows by `RecentProjectsSync`).
import { lastPathSegment } from "../../core/paths";
import { isFiniteNumber, isRecord, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";

export const MAX_RECENT_PROJECTS = 10;

export interface RecentProject {
    path: string;
    name: string;
    lastOpenedAt: number;
}

export interface RecentProjectsSlice {
    recentProjects: RecentProject[];
    setRecentProjects(projects: RecentProject[]): void;
}

export const createRecentProjectsSlice: SliceCreator<RecentProjectsSlice> = (set) => ({
    recentProjects: [],
    setRecentProjects(projects) {
        set({ recentProjects: projects.slice(0, MAX_RECENT_PROJECTS) });
    },
});

function sessionTime(session: JsonRecord): number {
    for (const field of ["lastEventAt", "lastActivityAt", "createdAt"]) {
        const value = session[field];
        if (isFiniteNumber(value)) return value;
    }
    return 0;
}

/** Recent projects rebuilt from the projects' sessions: the newest ten by their latest event or
 * creation time. */
export function rebuildRecentProjects(projectSessions: unknown): RecentProject[] {
    if (!isRecord(projectSessions)) return [];
    const projects: RecentProject[] = [];
    for (const [path, sessions] of Object.entries(projectSessions)) {
        if (!Array.isArray(sessions) || sessions.length === 0) continue;
        const latest = Math.max(...sessions.filter(isRecord).map(sessionTime), 0);
        projects.push({ path, name: lastPathSegment(path), lastOpenedAt: latest });
    }
    projects.sort((a, b) => b.lastOpenedAt - a.lastOpenedAt);
    return projects.slice(0, MAX_RECENT_PROJECTS);
}

/** The list as browser storage held it: entries without a path dropped, at most ten. */
export function rehydrateRecentProjects(stored: JsonRecord): Pick<RecentProjectsSlice, "recentProjects"> {
    const value = stored.recentProjects;
    if (!Array.isArray(value)) return { recentProjects: [] };
    const recentProjects = value
        .filter((entry): entry is JsonRecord => isRecord(entry) && typeof entry.path === "string" && entry.path !== "")
        .map((entry) => ({
            path: entry.path as string,
            name: typeof entry.name === "string" && entry.name !== "" ? entry.name : lastPathSegment(entry.path as string),
            lastOpenedAt: typeof entry.lastOpenedAt === "number" ? entry.lastOpenedAt : 0,
        }))
        .slice(0, MAX_RECENT_PROJECTS);
    return { recentProjects };
}

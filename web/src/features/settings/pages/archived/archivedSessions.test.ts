import { describe, expect, it } from "vitest";
import type { WorkspaceSession } from "../../../sessions/sessionTypes";
import { archiveTime, archivedRows, deleteAllArchived, deleteArchived, filterChoices, filteredRows, keepExisting, pageGroups, restoreArchived } from "./archivedSessions";

const session = (id: string, path: string, extra: Partial<WorkspaceSession> = {}): WorkspaceSession =>
    ({ id, path, name: id, createdAt: 1000, agentId: "codex", isActive: false, status: "stopped", statusRevision: 0, archived: true, archivedAt: 5000, ...extra }) as WorkspaceSession;

const archive = {
    "/work/alpha": [session("a1", "/work/alpha", { name: "Fix login", archivedAt: 3000 }), session("a2", "/work/alpha", { name: "Docs", agentId: null, archivedAt: 9000 })],
    "/work/beta": [session("b1", "/work/beta", { name: "Bash", agentId: "powershell", archivedAt: 6000 })],
};

describe("the archive list", () => {
    it("filters by text, agent and project and orders by recent, oldest or name", () => {
        const rows = archivedRows(archive);
        const ids = (filter: Parameters<typeof filteredRows>[1]) => filteredRows(rows, filter).map((row) => row.session.id);
        const all = { text: "", agent: null, project: null } as const;
        expect(ids({ ...all, sort: "recent" })).toEqual(["a2", "b1", "a1"]);
        expect(ids({ ...all, sort: "oldest" })).toEqual(["a1", "b1", "a2"]);
        expect(ids({ ...all, sort: "name" })).toEqual(["b1", "a2", "a1"]);
        expect(ids({ ...all, sort: "recent", agent: "claude" })).toEqual(["a2"]);
        expect(ids({ ...all, sort: "recent", project: "/work/beta" })).toEqual(["b1"]);
        expect(ids({ ...all, sort: "recent", text: "  LOGIN " })).toEqual(["a1"]);
        expect(ids({ ...all, sort: "recent", text: "powershell" })).toEqual(["b1"]);
        expect(filterChoices(rows)).toEqual({ agents: ["claude", "codex", "powershell"], projects: [{ path: "/work/alpha", label: "alpha" }, { path: "/work/beta", label: "beta" }] });
    });

    it("groups a page's rows by project", () => {
        const rows = filteredRows(archivedRows(archive), { text: "", agent: null, project: null, sort: "recent" });
        expect(pageGroups(rows, 0, 20).map((group) => [group.projectLabel, group.rows.map((row) => row.session.id)])).toEqual([
            ["alpha", ["a2", "a1"]],
            ["beta", ["b1"]],
        ]);
        expect(pageGroups(rows, 1, 20)).toEqual([]);
    });

    it("says today or yesterday with the time, else the date", () => {
        const now = new Date(2026, 11, 16, 9, 0).getTime();
        expect(archiveTime(new Date(2026, 11, 16, 0, 5).getTime(), now).key).toBe("settings.archived.todayAt");
        expect(archiveTime(new Date(2026, 11, 15, 23, 59).getTime(), now).key).toBe("settings.archived.yesterdayAt");
        expect(archiveTime(new Date(2026, 11, 14, 12, 0).getTime(), now).key).toBeNull();
    });
});

describe("the archive actions", () => {
    it("restore moves sessions back to their project's list, unarchived", () => {
        const live = { "/work/alpha": [session("live", "/work/alpha", { archived: false })] };
        const restored = restoreArchived({ projectSessions: live, projectArchivedSessions: archive }, new Set(["a1", "b1"]));
        expect(restored.projectSessions["/work/alpha"]!.map((entry) => [entry.id, entry.archived])).toEqual([["live", false], ["a1", false]]);
        expect(restored.projectSessions["/work/beta"]!.map((entry) => entry.id)).toEqual(["b1"]);
        expect(restored.projectSessions["/work/beta"]![0]!.archivedAt).toBeNull();
        expect(restored.projectArchivedSessions).toEqual({ "/work/alpha": [archive["/work/alpha"][1]], "/work/beta": [] });
    });

    it("delete removes one; delete all empties the archive of every project", () => {
        expect(deleteArchived(archive, new Set(["a2"]))["/work/alpha"]!.map((entry) => entry.id)).toEqual(["a1"]);
        expect(deleteArchived(archive, new Set(["a2"]))["/work/beta"]!.map((entry) => entry.id)).toEqual(["b1"]);
        expect(deleteAllArchived(archive)).toEqual({ "/work/alpha": [], "/work/beta": [] });
    });

    it("a selection keeps only rows that still exist", () => {
        const rows = archivedRows(deleteArchived(archive, new Set(["a1"])));
        expect([...keepExisting(new Set(["a1", "b1"]), rows)]).toEqual(["b1"]);
    });
});

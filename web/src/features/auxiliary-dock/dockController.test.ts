import { describe, expect, it } from "vitest";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { AuxiliaryDockController, type DockDeps } from "./dockController";
import { activeDockTab, TASK_MONITOR_TAB_ID, visibleDockTabs, type DockCloseScope } from "./dockTabs";

const A = "/work/a";
const B = "/work/b";

function session(id: string, path: string, isActive: boolean): WorkspaceSession {
    return { id, path, name: id, createdAt: 1, agentId: id.startsWith("t") ? "powershell" : "claude", isActive, status: isActive ? "running" : "stopped", statusRevision: 0, exitCode: isActive ? null : 0, presentation: "auxiliary" };
}

interface Harness {
    dock: AuxiliaryDockController;
    log: string[];
    sessions: Map<string, WorkspaceSession>;
    answer: boolean;
    failSave: Set<string>;
    rejectSave: Set<string>;
    project: string | null;
    asked: number[];
}

/** Project A: live terminal t1, stopped task k1, file a.md; project B: live terminal t2. */
function harness(): Harness {
    const h = { log: [] as string[], sessions: new Map<string, WorkspaceSession>(), answer: true, failSave: new Set<string>(), rejectSave: new Set<string>(), project: A as string | null, asked: [] as number[] } as Harness;
    const deps: DockDeps = {
        currentProject: () => h.project,
        sessions: {
            get: (id) => h.sessions.get(id),
            update: (id, patch) => {
                const current = h.sessions.get(id);
                if (current !== undefined) h.sessions.set(id, { ...current, ...patch });
            },
            remove: (id) => {
                h.log.push(`remove ${id}`);
                h.sessions.delete(id);
            },
        },
        closePty: async (id) => h.log.push(`closePty ${id}`),
        cleanupSessionProcess: async (id) => h.log.push(`cleanup ${id}`),
        confirmCloseProcesses: async (count) => {
            h.asked.push(count);
            return h.answer;
        },
        saveFile: async (_project, path) => {
            h.log.push(`save ${path}`);
            if (h.rejectSave.has(path)) throw new Error("disk full");
            return !h.failSave.has(path);
        },
        notifySaveFailed: (path, error) => h.log.push(`saveFailed ${path} ${error === null ? "-" : String(error)}`),
        openInWorkspace: (path) => h.log.push(`workspace ${path}`),
        fileName: (path) => path.split("/").at(-1)!,
    };
    h.dock = new AuxiliaryDockController(deps);
    for (const entry of [session("t1", A, true), session("k1", A, false), session("t2", B, true)]) {
        h.sessions.set(entry.id, entry);
        h.dock.addSession(entry, entry.id.startsWith("t") ? "terminal" : "task");
    }
    h.dock.openFile(`${A}/a.md`, true);
    return h;
}

const tabIds = (h: Harness, project: string) => visibleDockTabs(h.dock.state.getState(), project).map((tab) => tab.id);

describe("closing dock tabs", () => {
    it.each<[string, DockCloseScope, number[], string[], string[]]>([
        ["a live terminal asks, then ends its shell and its agent's processes before its session goes", { kind: "one", tabId: "t1" }, [1], ["closePty t1", "cleanup t1", "remove t1"], ["k1", `dock-file:${A}/a.md`]],
        ["a stopped task closes without asking, only losing its record", { kind: "one", tabId: "k1" }, [], ["remove k1"], ["t1", `dock-file:${A}/a.md`]],
        ["a file tab is saved first", { kind: "one", tabId: `dock-file:${A}/a.md` }, [], [`save ${A}/a.md`], ["t1", "k1"]],
        ["close others asks once for the live one and saves the file before ending anything", { kind: "others", tabId: "k1" }, [1], [`save ${A}/a.md`, "closePty t1", "cleanup t1", "remove t1"], ["k1"]],
        ["close all", { kind: "all" }, [1], [`save ${A}/a.md`, "closePty t1", "cleanup t1", "remove t1", "remove k1"], []],
    ])("%s", async (_name, scope, asked, log, remaining) => {
        const h = harness();
        expect(await h.dock.close(scope)).toBe(true);
        expect(h.asked).toEqual(asked);
        expect(h.log).toEqual(log);
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID, ...remaining]);
        // The other project's tab and its live session are left alone.
        expect(tabIds(h, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
        expect(h.sessions.get("t2")?.isActive).toBe(true);
    });

    it("answering no to the question closes, saves and ends nothing", async () => {
        const h = harness();
        h.answer = false;
        expect(await h.dock.close({ kind: "all" })).toBe(false);
        expect(h.asked).toEqual([1]);
        expect(h.log).toEqual([]);
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID, "t1", "k1", `dock-file:${A}/a.md`]);
    });

    it.each([
        ["answers false", "failSave" as const, `saveFailed ${A}/a.md -`],
        ["fails", "rejectSave" as const, `saveFailed ${A}/a.md Error: disk full`],
    ])("a save that %s stops the whole close before any process ends", async (_name, how, notice) => {
        const h = harness();
        h[how].add(`${A}/a.md`);
        expect(await h.dock.close({ kind: "all" })).toBe(false);
        expect(h.log).toEqual([`save ${A}/a.md`, notice]);
        expect(h.sessions.get("t1")?.isActive).toBe(true);
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID, "t1", "k1", `dock-file:${A}/a.md`]);
    });

    it("closes only the project that was shown when asked, even if the window switched meanwhile", async () => {
        const h = harness();
        let release: (value: boolean) => void = () => undefined;
        const question = new Promise<boolean>((resolve) => (release = resolve));
        (h.dock as unknown as { deps: DockDeps }).deps.confirmCloseProcesses = () => question;
        const closing = h.dock.close({ kind: "all" });
        // A second close while the first one asks is ignored.
        expect(await h.dock.close({ kind: "all" })).toBe(false);
        h.project = B;
        release(true);
        expect(await closing).toBe(true);
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID]);
        expect(tabIds(h, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
        expect(h.log).not.toContain("closePty t2");
    });

    it("a tab of another project cannot be closed from this one", async () => {
        const h = harness();
        expect(await h.dock.close({ kind: "one", tabId: "t2" })).toBe(true);
        expect(h.asked).toEqual([]);
        expect(h.log).toEqual([]);
        expect(tabIds(h, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
    });
});

describe("dock files and sessions", () => {
    it("opening a file in the workspace saves it, opens it kept there and returns to the task monitor", async () => {
        const h = harness();
        const id = `dock-file:${A}/a.md`;
        await h.dock.openInWorkspace(id);
        expect(h.log).toEqual([`save ${A}/a.md`, `workspace ${A}/a.md`]);
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID, "t1", "k1"]);
        expect(activeDockTab(h.dock.state.getState(), A).id).toBe(TASK_MONITOR_TAB_ID);
    });

    it("a failed save keeps the file in the dock and out of the workspace", async () => {
        const h = harness();
        h.failSave.add(`${A}/a.md`);
        await h.dock.openInWorkspace(`dock-file:${A}/a.md`);
        expect(h.log).toEqual([`save ${A}/a.md`, `saveFailed ${A}/a.md -`]);
        expect(tabIds(h, A)).toContain(`dock-file:${A}/a.md`);
    });

    it("shows a session only in its own project, and drops tabs whose session is gone", () => {
        const h = harness();
        expect(h.dock.showSession("t2")).toBe(false);
        expect(h.dock.showSession("t1")).toBe(true);
        expect(h.dock.shows("t1")).toBe(true);
        h.dock.setOpen(false);
        expect(h.dock.shows("t1")).toBe(false);
        h.sessions.delete("k1");
        h.dock.pruneMissing((_project, id) => h.sessions.has(id));
        expect(tabIds(h, A)).toEqual([TASK_MONITOR_TAB_ID, "t1", `dock-file:${A}/a.md`]);
        h.dock.followNames(new Map([["t1", "renamed"]]));
        expect(visibleDockTabs(h.dock.state.getState(), A).find((tab) => tab.id === "t1")?.title).toBe("renamed");
    });
});

import { describe, expect, it } from "vitest";
import {
    activeDockTab,
    dockCloseTargets,
    dockFileTab,
    dockSessionTab,
    dockWidth,
    emptyDockState,
    openDockTab,
    pinDockTab,
    removeDockTabs,
    TASK_MONITOR_TAB_ID,
    visibleDockTabs,
    type DockCloseScope,
    type DockState,
} from "./dockTabs";

const A = "/work/a";
const B = "/work/b";

/** Project A: file x (kept), terminal t1, preview file y, task k1; project B: terminal t2. */
function fixture(): DockState {
    let state = emptyDockState();
    state = openDockTab(state, A, dockFileTab(A, `${A}/x`, "x", false));
    state = openDockTab(state, A, dockSessionTab(A, { id: "t1", name: "bash" }, "terminal"));
    state = openDockTab(state, A, dockFileTab(A, `${A}/y`, "y", true));
    state = openDockTab(state, A, dockSessionTab(A, { id: "k1", name: "ask" }, "task"));
    state = openDockTab(state, B, dockSessionTab(B, { id: "t2", name: "bash" }, "terminal"));
    return state;
}

const ids = (state: DockState, project: string | null) => visibleDockTabs(state, project).map((tab) => tab.id);

describe("the dock's tabs", () => {
    it("show the task monitor first, then only the project's own tabs", () => {
        const state = fixture();
        expect(ids(state, A)).toEqual([TASK_MONITOR_TAB_ID, `dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"]);
        expect(ids(state, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
        expect(activeDockTab(state, A).id).toBe("k1");
        expect(activeDockTab(state, "/work/none").id).toBe(TASK_MONITOR_TAB_ID);
    });

    it.each([
        ["a preview replaces the project's preview in its place", dockFileTab(A, `${A}/z`, "z", true), [`dock-file:${A}/x`, "t1", `dock-file:${A}/z`, "k1"], null],
        ["a kept file is added at the end", dockFileTab(A, `${A}/z`, "z", false), [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1", `dock-file:${A}/z`], null],
        ["a kept open of the preview file pins it", dockFileTab(A, `${A}/y`, "y", false), [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"], false],
        ["a preview open of the preview file keeps it a preview", dockFileTab(A, `${A}/y`, "y", true), [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"], true],
        ["a preview open of a kept file leaves it kept", dockFileTab(A, `${A}/x`, "x", true), [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"], true],
    ])("%s", (_name, tab, expected, yPreview) => {
        const state = openDockTab(fixture(), A, tab);
        expect(ids(state, A).slice(1)).toEqual(expected);
        expect(activeDockTab(state, A).id).toBe(tab.id);
        expect(state.open).toBe(true);
        if (yPreview !== null) expect(state.tabs.find((entry) => entry.id === `dock-file:${A}/y`)?.preview).toBe(yPreview);
        expect(ids(state, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
        expect(state.tabs.filter((entry) => entry.kind === "file" && entry.projectPath === A && entry.preview).length).toBeLessThanOrEqual(1);
    });

    it("keeps one preview per project: another project's preview is not replaced", () => {
        let state = openDockTab(fixture(), B, dockFileTab(B, `${B}/p`, "p", true));
        state = openDockTab(state, B, dockFileTab(B, `${B}/q`, "q", true));
        expect(ids(state, B)).toEqual([TASK_MONITOR_TAB_ID, "t2", `dock-file:${B}/q`]);
        expect(ids(state, A)).toContain(`dock-file:${A}/y`);
    });

    it("pins a preview so that the next preview is added beside it", () => {
        let state = pinDockTab(fixture(), A, `dock-file:${A}/y`);
        state = openDockTab(state, A, dockFileTab(A, `${A}/z`, "z", true));
        expect(ids(state, A)).toEqual([TASK_MONITOR_TAB_ID, `dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1", `dock-file:${A}/z`]);
        expect(pinDockTab(state, B, `dock-file:${A}/z`)).toBe(state);
    });

    it.each<[string, DockCloseScope, string | null, string[]]>([
        ["close one", { kind: "one", tabId: "t1" }, A, ["t1"]],
        ["close others", { kind: "others", tabId: "t1" }, A, [`dock-file:${A}/x`, `dock-file:${A}/y`, "k1"]],
        ["close all", { kind: "all" }, A, [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"]],
        ["close all of the other project", { kind: "all" }, B, ["t2"]],
        ["close a tab of another project", { kind: "one", tabId: "t2" }, A, []],
        ["close others beside another project's tab", { kind: "others", tabId: "t2" }, A, []],
        ["close the task monitor", { kind: "one", tabId: TASK_MONITOR_TAB_ID }, A, []],
        ["close others beside the task monitor", { kind: "others", tabId: TASK_MONITOR_TAB_ID }, A, []],
        ["close without a project", { kind: "all" }, null, []],
    ])("%s takes only the shown project's tabs", (_name, scope, project, expected) => {
        expect(dockCloseTargets(fixture(), project, scope).map((tab) => tab.id)).toEqual(expected);
    });

    it.each([
        ["the active tab goes: its right neighbour is shown", "t1", ["t1"], `dock-file:${A}/y`],
        ["the last tab goes: its left neighbour is shown", "k1", ["k1"], `dock-file:${A}/y`],
        ["all go: the task monitor is shown", "t1", [`dock-file:${A}/x`, "t1", `dock-file:${A}/y`, "k1"], TASK_MONITOR_TAB_ID],
        ["another tab goes: the active one stays", "t1", ["k1"], "t1"],
    ])("removing tabs: %s", (_name, active, gone, expected) => {
        const start = { ...fixture(), activeTabIdByProject: { [A]: active, [B]: "t2" } };
        const state = removeDockTabs(start, A, gone);
        expect(activeDockTab(state, A).id).toBe(expected);
        expect(activeDockTab(state, B).id).toBe("t2");
        expect(ids(state, B)).toEqual([TASK_MONITOR_TAB_ID, "t2"]);
    });

    it("never removes another project's tab with the same id", () => {
        let state = openDockTab(fixture(), B, dockSessionTab(B, { id: "t1", name: "twin" }, "terminal"));
        state = removeDockTabs(state, A, ["t1"]);
        expect(ids(state, B)).toEqual([TASK_MONITOR_TAB_ID, "t2", "t1"]);
        expect(ids(state, A)).not.toContain("t1");
    });

    it.each([
        ["the task monitor's default", {}, "task-monitor" as const, 1600, 300],
        ["38 % of the window for other kinds", {}, "file" as const, 1000, 380],
        ["at least 220 px", {}, "terminal" as const, 400, 220],
        ["at most 880 px", {}, "task" as const, 4000, 880],
        ["a stored width", { task: 512 }, "task" as const, 1000, 512],
        ["a stored width clamped", { "task-monitor": 100 }, "task-monitor" as const, 1000, 220],
        ["a width stored for another kind is not used", { file: 700 }, "terminal" as const, 1000, 380],
    ])("width: %s", (_name, widths, kind, windowWidth, expected) => {
        expect(dockWidth(widths, kind, windowWidth)).toBe(expected);
    });
});

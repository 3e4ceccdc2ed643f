import { beforeEach, describe, expect, it, vi } from "vitest";
import { BottomRunnerController, clampRunnerHeight, draggedRunnerHeight, runnerPanelHeight, useBottomRunner, type RunnerDeps } from "./bottomRunner";
import { wrapRunnerCommand } from "./runnerTabs";

function fakeDeps(overrides: Partial<RunnerDeps> = {}) {
    let id = 0;
    const sessions = new Map<string, { status?: string }>();
    const deps = {
        sessions: {
            add: vi.fn((s: { id: string; status: string }) => void sessions.set(s.id, s)),
            update: vi.fn((sid: string, patch: object) => void sessions.set(sid, { ...sessions.get(sid), ...patch })),
            remove: vi.fn((sid: string) => void sessions.delete(sid)),
        },
        currentProject: () => "/p",
        waitForView: vi.fn(async (_sessionId: string) => undefined) as ReturnType<typeof vi.fn<(sessionId: string) => Promise<void>>>,
        spawn: vi.fn(async (_args: object) => null as unknown),
        close: vi.fn(async () => null),
        removeOutput: vi.fn(async () => null),
        recordUse: vi.fn(),
        notifyError: vi.fn(),
        now: () => 1000,
        newId: () => `u${++id}`,
        ...overrides,
    } as const;
    return { deps: deps as unknown as RunnerDeps & { waitForView: ReturnType<typeof vi.fn<(sessionId: string) => Promise<void>>>; spawn: ReturnType<typeof vi.fn>; close: ReturnType<typeof vi.fn>; removeOutput: ReturnType<typeof vi.fn>; recordUse: ReturnType<typeof vi.fn>; notifyError: ReturnType<typeof vi.fn> }, sessions };
}

const run = (commandId: string, command = "make") => ({ projectPath: "/p", commandId, label: commandId, command, shell: "powershell" });
const tabs = () => useBottomRunner.getState().tabsByProject["/p"] ?? [];

beforeEach(() => useBottomRunner.setState({ open: false, tabsByProject: {}, activeTabIdByProject: {} }));

describe("the bottom runner", () => {
    it("starts a run with the wrapped line once its view is ready, and records the use", async () => {
        const { deps, sessions } = fakeDeps();
        const runner = new BottomRunnerController(deps);
        await runner.run(run("build", "cat <<EOF\nx\nEOF"));
        expect(deps.spawn).toHaveBeenCalledWith({ sessionId: "u1", projectPath: "/p", startupCommand: wrapRunnerCommand("cat <<EOF\nx\nEOF"), shell: "powershell", label: "build" });
        expect(deps.waitForView.mock.invocationCallOrder[0]).toBeLessThan(deps.spawn.mock.invocationCallOrder[0]!);
        expect(tabs().map((t) => [t.id, t.status])).toEqual([["runner:u1", "running"]]);
        expect(sessions.get("u1")).toMatchObject({ presentation: "bottom-runner", ephemeral: true, status: "running" });
        expect(deps.recordUse).toHaveBeenCalledWith("/p", "build");
        expect(useBottomRunner.getState().open).toBe(true);

        runner.exited("/p", "runner:u1", 3);
        expect(tabs()[0]).toMatchObject({ status: "error", exitCode: 3 });
    });

    it("restarts a finished run of the same command in place of its tab, and ignores a second start while one waits", async () => {
        let release: () => void = () => undefined;
        const { deps } = fakeDeps({ waitForView: vi.fn(() => new Promise<void>((resolve) => (release = resolve))) });
        const runner = new BottomRunnerController(deps);
        const first = runner.run(run("test"));
        await runner.run(run("test"));
        release();
        await first;
        expect(deps.spawn).toHaveBeenCalledTimes(1);
        runner.exited("/p", "runner:u1", 0);
        deps.waitForView.mockImplementation(async () => undefined);
        await runner.run(run("test"));
        expect(deps.close).toHaveBeenCalledWith("u1");
        expect(deps.removeOutput).toHaveBeenCalledWith("u1");
        expect(tabs().map((t) => t.id)).toEqual(["runner:u2"]);
    });

    it("a ninth run replaces the oldest finished tab and releases its process", async () => {
        const { deps } = fakeDeps();
        const runner = new BottomRunnerController(deps);
        for (let i = 1; i <= 8; i++) await runner.run(run(`c${i}`));
        runner.exited("/p", "runner:u3", 0);
        runner.exited("/p", "runner:u5", 0);
        await runner.run(run("c9"));
        expect(tabs().map((t) => t.commandId)).toEqual(["c1", "c2", "c9", "c4", "c5", "c6", "c7", "c8"]);
        expect(deps.close).toHaveBeenCalledWith("u3");
    });

    it("marks a failed start and closes a process whose tab went while it started", async () => {
        const { deps } = fakeDeps({ spawn: vi.fn(async () => Promise.reject(new Error("no shell"))) });
        const runner = new BottomRunnerController(deps);
        await runner.run(run("bad"));
        expect(tabs()[0]).toMatchObject({ status: "error", exitCode: -1 });
        expect(deps.notifyError).toHaveBeenCalled();

        const slow = fakeDeps();
        let release: () => void = () => undefined;
        slow.deps.waitForView.mockImplementation(() => new Promise<void>((resolve) => (release = resolve)));
        const other = new BottomRunnerController(slow.deps);
        useBottomRunner.setState({ tabsByProject: {} });
        const started = other.run(run("gone"));
        await other.closeTab("/p", "runner:u1");
        release();
        await started;
        expect(slow.deps.close).toHaveBeenCalledWith("u1");
        expect(tabs()).toEqual([]);
        expect(useBottomRunner.getState().open).toBe(false);
    });

    it("a stopped run is shown stopped whatever its code", async () => {
        const { deps } = fakeDeps();
        const runner = new BottomRunnerController(deps);
        await runner.run(run("serve"));
        await runner.stop("/p", "runner:u1");
        runner.exited("/p", "runner:u1", 130);
        expect(tabs()[0]).toMatchObject({ status: "stopped" });
    });

    it("keeps its height within the window", () => {
        expect([clampRunnerHeight(50, 900), clampRunnerHeight(2000, 900), clampRunnerHeight(2000, 600), clampRunnerHeight(300, 349)]).toEqual([120, 650, 380, 0]);
    });

    it("sizes the panel: kept height, maximised, dragged and too low a window", () => {
        // [height, maximised, window height, panel height]
        const panel: [number, boolean, number, number][] = [
            [260, false, 900, 260],
            [260, false, 400, 180],
            [260, false, 350, 130],
            [260, false, 349, 0],
            [260, true, 900, 780],
            [260, true, 349, 0],
            [260, true, 360, 240],
        ];
        for (const [height, maximized, windowHeight, expected] of panel) expect(runnerPanelHeight(height, maximized, windowHeight), `${height} ${maximized} ${windowHeight}`).toBe(expected);
        // [start height, start y, pointer y, window height, new height]
        const drags: [number, number, number, number, number][] = [
            [260, 500, 400, 900, 360],
            [260, 500, 700, 900, 120],
            [260, 500, 0, 900, 650],
            [260, 500, 0, 700, 480],
        ];
        for (const [start, y0, y, windowHeight, expected] of drags) expect(draggedRunnerHeight(start, y0, y, windowHeight)).toBe(expected);
    });
});

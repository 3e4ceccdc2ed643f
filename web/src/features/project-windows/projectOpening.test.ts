import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectOpenBehavior } from "../settings/settingsTypes";
import { ProjectOpener, scheduleStartupRestore, type OpenChoice, type ProjectOpenerDeps } from "./projectOpening";

function setup(options: { current?: string | null; label?: string; behavior?: ProjectOpenBehavior; running?: boolean; elsewhere?: string[]; answerLabel?: string; choice?: OpenChoice | null } = {}) {
    const order: string[] = [];
    const note = (name: string): void => void order.push(name);
    const attempts: Array<Promise<string | null>> = [];
    const deps = {
        currentProjectPath: () => options.current ?? null,
        windowLabel: () => options.label ?? "main",
        isLauncher: () => (options.current ?? null) === null,
        projectsShownElsewhere: vi.fn(async () => options.elsewhere ?? []),
        behavior: () => options.behavior ?? "ask",
        hasRunningWork: () => options.running ?? false,
        ask: vi.fn(async (_path: string, attempt: (choice: OpenChoice) => Promise<string | null>) => {
            if (options.choice) attempts.push(attempt(options.choice));
        }),
        setBehavior: vi.fn(),
        flushRecovery: vi.fn(async () => note("flush")),
        checkpointTerminals: vi.fn(async () => note("checkpoint")),
        openProjectWindow: vi.fn(async (path: string, disposition: string) => {
            note(`open:${disposition}`);
            return { windowLabel: options.answerLabel ?? options.label ?? "main", mode: "project", projectPath: path, projectName: null };
        }),
        dropProject: vi.fn(),
        applyContext: vi.fn(async () => note("apply")),
        touchRecent: vi.fn(),
        closeSelf: vi.fn(),
        showOpenFailed: vi.fn(),
    } satisfies ProjectOpenerDeps;
    return { deps, order, attempts, opener: new ProjectOpener(deps) };
}

describe("ProjectOpener", () => {
    it("does nothing for the project already shown", async () => {
        const { deps, opener } = setup({ current: "/p/a" });
        await opener.open("/p/a/");
        expect(deps.openProjectWindow).not.toHaveBeenCalled();
    });

    it("opens a project another window shows with new_window, without asking", async () => {
        const { deps, opener } = setup({ current: "/p/a", elsewhere: ["/p/b"], answerLabel: "project:x" });
        await opener.open("/p/b");
        expect(deps.ask).not.toHaveBeenCalled();
        expect(deps.openProjectWindow).toHaveBeenCalledWith("/p/b", "new_window");
        expect(deps.closeSelf).not.toHaveBeenCalled();
    });

    it.each([
        ["new_window", false, false, "new_window"],
        ["current_window", false, false, "current_window"],
        ["current_window", true, true, null],
        ["ask", false, true, null],
    ] as const)("behaviour %s with running work %s asks: %s", async (behavior, running, asks, disposition) => {
        const { deps, opener } = setup({ current: "/p/a", behavior, running });
        await opener.open("/p/b");
        expect(deps.ask).toHaveBeenCalledTimes(asks ? 1 : 0);
        if (disposition) expect(deps.openProjectWindow).toHaveBeenCalledWith("/p/b", disposition);
        else expect(deps.openProjectWindow).not.toHaveBeenCalled();
    });

    it("replacing this window's project flushes and checkpoints first, drops the old project and applies the answer", async () => {
        const { deps, order, opener } = setup({ current: "/p/a", behavior: "current_window" });
        await opener.open("/p/b");
        expect(order).toEqual(["flush", "checkpoint", "open:current_window", "apply"]);
        expect(deps.checkpointTerminals).toHaveBeenCalledWith("/p/a");
        expect(deps.dropProject).toHaveBeenCalledWith("/p/a");
        expect(deps.touchRecent).toHaveBeenCalledWith({ path: "/p/b", name: "b" });
    });

    it("a launcher window closes itself when the project opened in another window", async () => {
        const { deps, opener } = setup({ current: null, behavior: "new_window", answerLabel: "project:1" });
        await opener.open("/p/b");
        expect(deps.closeSelf).toHaveBeenCalled();
        expect(deps.applyContext).not.toHaveBeenCalled();
        expect(deps.checkpointTerminals).not.toHaveBeenCalled();
    });

    it("a remembered choice becomes the setting; a failure is returned to the choice", async () => {
        const { deps, attempts, opener } = setup({ current: "/p/a", choice: { disposition: "new_window", remember: true }, answerLabel: "project:2" });
        deps.openProjectWindow.mockRejectedValueOnce("路径不存在");
        await opener.open("/p/b");
        expect(deps.setBehavior).toHaveBeenCalledWith("new_window");
        await expect(attempts[0]).resolves.toBe("路径不存在");
        expect(deps.showOpenFailed).not.toHaveBeenCalled();
    });

    it("shows the failure when no choice was involved", async () => {
        const { deps, opener } = setup({ behavior: "new_window" });
        deps.openProjectWindow.mockRejectedValueOnce("boom");
        await opener.open("/p/b");
        expect(deps.showOpenFailed).toHaveBeenCalledWith("boom");
    });
});

describe("scheduleStartupRestore", () => {
    afterEach(() => vi.useRealTimers());

    it("opens the last project 100 ms later in the main launcher window, unless a project arrived", () => {
        vi.useFakeTimers();
        const open = vi.fn();
        let launcher = true;
        scheduleStartupRestore({ windowLabel: "main", isLauncher: () => launcher, enabled: true, lastProjectPath: "/p/last", open });
        vi.advanceTimersByTime(99);
        expect(open).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1);
        expect(open).toHaveBeenCalledWith("/p/last");

        open.mockReset();
        scheduleStartupRestore({ windowLabel: "main", isLauncher: () => launcher, enabled: true, lastProjectPath: "/p/last", open });
        launcher = false;
        vi.advanceTimersByTime(100);
        expect(open).not.toHaveBeenCalled();
    });

    it.each([
        ["another window", { windowLabel: "project:1" }],
        ["the setting off", { enabled: false }],
        ["no last project", { lastProjectPath: null }],
    ])("does nothing for %s", (_name, change) => {
        vi.useFakeTimers();
        const open = vi.fn();
        scheduleStartupRestore({ windowLabel: "main", isLauncher: () => true, enabled: true, lastProjectPath: "/p/last", open, ...change });
        vi.advanceTimersByTime(500);
        expect(open).not.toHaveBeenCalled();
    });
});

import { describe, expect, it } from "vitest";
import { applyCloneEvent, cloneTaskText, type CloneEventPayload, type CloneTask } from "./gitClone";
import { cloneDestination } from "./GitCloneDialog";

const event = (over: Partial<CloneEventPayload>): CloneEventPayload => ({
    taskId: "t1", status: "progress", projectPath: "/src/repo", directoryName: "repo", remoteUrl: "git://127.0.0.1/repo",
    stage: null, progressPercent: null, current: null, total: null, transferred: null, speed: null, detail: null, error: null,
    ...over,
});

describe("clone tasks", () => {
    it("progress updates one entry; an end removes it once and later payloads of it are ignored", () => {
        const ended = new Set<string>();
        let tasks: CloneTask[] = [];
        tasks = applyCloneEvent(tasks, ended, event({ stage: "receiving", progressPercent: 40, current: 4, total: 10, transferred: "1.00 MiB", speed: "512 KiB/s" })).tasks;
        tasks = applyCloneEvent(tasks, ended, event({ stage: "resolving", progressPercent: 90 })).tasks;
        expect(tasks).toHaveLength(1);
        expect(cloneTaskText(tasks[0], (s) => `[${s}]`)).toBe("[resolving] · 90%");
        const done = applyCloneEvent(tasks, ended, event({ status: "completed" }));
        expect(done).toEqual({ tasks: [], effect: { kind: "open", projectPath: "/src/repo" } });
        expect(applyCloneEvent(done.tasks, ended, event({ stage: "receiving" }))).toEqual({ tasks: [], effect: null });
    });

    it.each([
        ["failed", { kind: "failed", error: "fatal: x" }],
        ["cancelled", null],
    ] as const)("%s ends the task", (status, effect) => {
        const ended = new Set<string>();
        const started = applyCloneEvent([], ended, event({})).tasks;
        expect(applyCloneEvent(started, ended, event({ status, error: status === "failed" ? "fatal: x" : null }))).toEqual({ tasks: [], effect });
    });

    it("the destination is the location and the name with one separator", () => {
        expect(cloneDestination("/home/u/src/", " repo ")).toBe("/home/u/src/repo");
        expect(cloneDestination("/home/u/src", "repo")).toBe("/home/u/src/repo");
    });
});

describe("the window's clone tasks", () => {
    it("only clones started here open here, even when their first payloads come before the start is recorded", async () => {
        const { cloneTasks } = await import("./gitClone");
        const effects: unknown[] = [];
        const release = cloneTasks.onEffect((effect) => effects.push(effect));
        cloneTasks.apply(event({ taskId: "elsewhere", status: "completed", projectPath: "/x" }));
        cloneTasks.apply(event({ taskId: "mine", stage: "receiving", progressPercent: 5 }));
        cloneTasks.apply(event({ taskId: "mine", status: "completed", projectPath: "/src/mine" }));
        expect(effects).toEqual([]);
        cloneTasks.started({ taskId: "mine", projectPath: "/src/mine", directoryName: "mine", remoteUrl: "u" });
        expect(effects).toEqual([{ kind: "open", projectPath: "/src/mine" }]);
        expect(cloneTasks.list()).toEqual([]);
        release();
    });
});

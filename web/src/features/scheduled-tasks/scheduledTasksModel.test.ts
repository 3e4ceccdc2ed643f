import { describe, expect, it } from "vitest";
import {
    agentChoices, isAgentRun, defaultForm, formProblem, inputOfForm, instantOfWallClock, isFinishedTask, scheduleOfForm, sortTasks, splitRunLog, taskState,
    tasksInScope, wallClockText, type ScheduledRun, type ScheduledTask,
} from "./scheduledTasksModel";

function task(id: string, overrides: Partial<ScheduledTask> = {}): ScheduledTask {
    return {
        id, projectPath: "/p/a", projectName: "a", name: id, executionKind: "command", agentId: null, prompt: null, command: "true",
        shell: "cmd", schedule: { kind: "daily", time: "09:00" }, timezone: "UTC", enabled: true, nextRunAtMs: 1000, timeoutMs: 60_000,
        missedRunPolicy: "skip", notificationPolicy: "failures", createdAtMs: 0, updatedAtMs: 0, deletedAtMs: null, ...overrides,
    };
}

function run(id: string, taskId: string, createdAtMs: number, status: ScheduledRun["status"]): ScheduledRun {
    return {
        id, taskId, taskName: taskId, projectPath: "/p/a", trigger: "manual", scheduledAtMs: null, status, configSnapshot: {},
        startedAtMs: null, completedAtMs: null, exitCode: null, summary: null, error: null, logAvailable: false, createdAtMs,
    };
}

describe("scheduled task list", () => {
    it("sorts by next run with tasks without one last, and scopes by project", () => {
        const tasks = [task("none", { nextRunAtMs: null }), task("late", { nextRunAtMs: 50 }), task("early", { nextRunAtMs: 5, projectPath: "/p/b" })];
        expect(sortTasks(tasks).map((t) => t.id)).toEqual(["early", "late", "none"]);
        expect(tasksInScope(tasks, "current", "/p/a").map((t) => t.id)).toEqual(["late", "none"]);
        expect(tasksInScope(tasks, "/p/b", null).map((t) => t.id)).toEqual(["early"]);
        expect(tasksInScope(tasks, "current", null)).toEqual([]);
    });

    it("tells finished once tasks and the state of the latest run", () => {
        const done = task("once", { schedule: { kind: "once", runAtMs: 1 }, enabled: false, nextRunAtMs: null });
        expect(isFinishedTask(done)).toBe(true);
        expect(taskState(done, [])).toBe("finished");
        expect(taskState(task("paused", { enabled: false }), [])).toBe("paused");
        const runs = [run("old", "t", 1, "running"), run("new", "t", 2, "succeeded")];
        expect(taskState(task("t"), runs)).toBe("enabled");
        expect(taskState(task("t"), [...runs, run("newest", "t", 3, "queued")])).toBe("queued");
    });
});

describe("run log", () => {
    it("splits output from diagnostics and shows a foreign log whole", () => {
        const log = "status: failed\nexitCode: 1\nerror: line2\n\n--- output ---\nout\n\n--- stderr ---\nline1\r\nline2";
        expect(splitRunLog(log)).toEqual({ output: "out", diagnostics: "line1\nline2" });
        expect(splitRunLog("status: succeeded\nexitCode: 0\n")).toEqual({ output: "", diagnostics: "" });
        expect(splitRunLog("Status: odd\nwhole text")).toEqual({ output: "Status: odd\nwhole text", diagnostics: "" });
    });
});

describe("task form", () => {
    it("reads a once time in the form's zone and refuses one that does not exist there", () => {
        const at = instantOfWallClock("2025-06-02 18:00", "Asia/Shanghai");
        expect(at).toBe(Date.UTC(2025, 5, 2, 10, 0));
        expect(wallClockText(at!, "Asia/Shanghai")).toBe("2025-06-02 18:00");
        expect(instantOfWallClock("2025-03-30 02:30", "Europe/Berlin")).toBeNull();
        expect(instantOfWallClock("2025-06-02 18:00", "Mars/Olympus")).toBeNull();
        const form = { ...defaultForm("/p/a", 0, "Europe/Berlin"), name: "n", prompt: "p", scheduleKind: "once" as const, runAt: "2025-03-30 02:30" };
        expect(scheduleOfForm(form, 0)).toBeNull();
        expect(formProblem(form, null)).toBe("scheduledTasks.runAtRequired");
    });

    it("sends only the fields of its kind, with the timeout in ms and a new interval anchored ahead", () => {
        const form = { ...defaultForm("/p/a", 0, "UTC"), name: "n", executionKind: "command" as const, command: "ls", prompt: "stale", scheduleKind: "interval" as const, intervalMinutes: 15 };
        const schedule = scheduleOfForm(form, 1_000)!;
        expect(schedule).toEqual({ kind: "interval", intervalMinutes: 15, anchorAtMs: 1_000 + 15 * 60_000 });
        const input = inputOfForm(form, schedule);
        expect(input).toMatchObject({ agentId: null, prompt: null, command: "ls", shell: "powershell", timeoutMs: 30 * 60_000, enabled: true });
        expect(Object.keys(input)).toEqual(["projectPath", "name", "executionKind", "agentId", "prompt", "command", "shell", "schedule", "timezone", "enabled", "timeoutMs", "missedRunPolicy", "notificationPolicy"]);
        expect(formProblem({ ...form, name: "  " }, schedule)).toBe("scheduledTasks.nameRequired");
    });
});

describe("agents and agent runs", () => {
    it("only an installed Codex can be chosen; the others say why not", () => {
        const choices = agentChoices([
            { id: "claude", name: "Claude Code", installed: true },
            { id: "codex", name: "Codex", installed: true },
        ]);
        expect(choices.map((c) => [c.id, c.unavailable])).toEqual([["claude", "unsupported"], ["codex", null]]);
        expect(agentChoices([{ id: "codex", name: "Codex", installed: false }])[0]!.unavailable).toBe("notInstalled");
    });

    it("an agent task needs its agent", () => {
        const form = { ...defaultForm("/p/a", 0), name: "n", prompt: "p", agentId: "" };
        expect(formProblem(form, scheduleOfForm(form, 0))).toBe("scheduledTasks.agentRequired");
    });

    it("a run is an agent run by its own copy of the task, whatever the task became", () => {
        const agentRun = { ...run("r", "t", 0, "succeeded"), configSnapshot: { executionKind: "agent" } };
        expect(isAgentRun(agentRun, task("t", { executionKind: "command" }))).toBe(true);
        expect(isAgentRun({ ...agentRun, configSnapshot: { executionKind: "command" } }, task("t", { executionKind: "agent" }))).toBe(false);
        expect(isAgentRun({ ...agentRun, configSnapshot: null }, task("t", { executionKind: "agent" }))).toBe(true);
        expect(isAgentRun({ ...agentRun, configSnapshot: null }, undefined)).toBe(false);
    });
});

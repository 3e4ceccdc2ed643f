// The scheduled-tasks panel's pure rules: task and run records as the back end sends them, the
// order of the task list, which tasks are finished and which runs active, the editor's form and
// the schedule and input it builds, durations, and how a run log splits into output and
// diagnostics. No I/O here: the store and the panel call these.

export type ExecutionKind = "agent" | "command";
export type MissedRunPolicy = "skip" | "runOnceWithinGrace";
export type NotificationPolicy = "failures" | "all" | "none";
export type RunStatus = "queued" | "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "skipped" | "interrupted";

export type Schedule =
    | { kind: "once"; runAtMs: number }
    | { kind: "interval"; intervalMinutes: number; anchorAtMs: number }
    | { kind: "daily"; time: string }
    | { kind: "weekly"; weekday: number; time: string };

export interface ScheduledTask {
    id: string;
    projectPath: string;
    projectName: string;
    name: string;
    executionKind: ExecutionKind;
    agentId: string | null;
    prompt: string | null;
    command: string | null;
    shell: string | null;
    schedule: Schedule;
    timezone: string;
    enabled: boolean;
    nextRunAtMs: number | null;
    timeoutMs: number;
    missedRunPolicy: MissedRunPolicy;
    notificationPolicy: NotificationPolicy;
    createdAtMs: number;
    updatedAtMs: number;
    deletedAtMs: number | null;
}

export interface ScheduledRun {
    id: string;
    taskId: string;
    taskName: string;
    projectPath: string;
    trigger: "schedule" | "manual";
    scheduledAtMs: number | null;
    status: RunStatus;
    configSnapshot: unknown;
    startedAtMs: number | null;
    completedAtMs: number | null;
    exitCode: number | null;
    summary: string | null;
    error: string | null;
    logAvailable: boolean;
    createdAtMs: number;
}

export interface ScheduledTaskInput {
    projectPath: string;
    name: string;
    executionKind: ExecutionKind;
    agentId: string | null;
    prompt: string | null;
    command: string | null;
    shell: string | null;
    schedule: Schedule;
    timezone: string;
    enabled: boolean;
    timeoutMs: number;
    missedRunPolicy: MissedRunPolicy;
    notificationPolicy: NotificationPolicy;
}

export const RECENT_RUNS_SHOWN = 5;

export function isFinishedTask(task: ScheduledTask): boolean {
    return task.schedule.kind === "once" && !task.enabled && task.nextRunAtMs === null;
}

export function isActiveRun(run: ScheduledRun): boolean {
    return run.status === "queued" || run.status === "running";
}

/** Tasks by next run, those without one last; equal ones keep their order. */
export function sortTasks(tasks: readonly ScheduledTask[]): ScheduledTask[] {
    return [...tasks].sort((a, b) => {
        if (a.nextRunAtMs === null) return b.nextRunAtMs === null ? 0 : 1;
        if (b.nextRunAtMs === null) return -1;
        return a.nextRunAtMs - b.nextRunAtMs;
    });
}

export function tasksInScope(tasks: readonly ScheduledTask[], scope: string, currentProject: string | null): ScheduledTask[] {
    if (scope === "all") return sortTasks(tasks);
    const path = scope === "current" ? currentProject : scope;
    if (path === null) return [];
    return sortTasks(tasks.filter((task) => task.projectPath === path));
}

export function latestRunOf(runs: readonly ScheduledRun[], taskId: string): ScheduledRun | undefined {
    let latest: ScheduledRun | undefined;
    for (const run of runs) if (run.taskId === taskId && (latest === undefined || run.createdAtMs > latest.createdAtMs)) latest = run;
    return latest;
}

export type TaskState = RunStatus | "finished" | "enabled" | "paused";

export function taskState(task: ScheduledTask, runs: readonly ScheduledRun[]): TaskState {
    const latest = latestRunOf(runs, task.id);
    if (latest && isActiveRun(latest)) return latest.status;
    if (isFinishedTask(task)) return "finished";
    return task.enabled ? "enabled" : "paused";
}

/** Seconds, or minutes and seconds; null while the run has no start and end. Never negative. */
export function runDuration(run: ScheduledRun): { minutes: number; seconds: number } | null {
    if (run.completedAtMs === null || run.startedAtMs === null) return null;
    const total = Math.max(0, Math.floor((run.completedAtMs - run.startedAtMs) / 1000));
    return { minutes: Math.floor(total / 60), seconds: total % 60 };
}

/** The output and the diagnostics of a run log. */
export function splitRunLog(log: string): { output: string; diagnostics: string } {
    const text = log.replace(/\r\n?/g, "\n");
    let body = text;
    if (/^status: [a-z][A-Za-z]*\n/.test(text) || /^status: [a-z][A-Za-z]*$/.test(text)) {
        const marker = "\n--- output ---\n";
        const at = text.indexOf(marker);
        body = at < 0 ? "" : text.slice(at + marker.length);
    }
    const separator = "--- stderr ---";
    const lines = body.split("\n");
    const cut = lines.indexOf(separator);
    if (cut < 0) return { output: body, diagnostics: "" };
    return { output: lines.slice(0, cut).join("\n").trim(), diagnostics: lines.slice(cut + 1).join("\n").trim() };
}

export interface TaskForm {
    name: string;
    projectPath: string;
    executionKind: ExecutionKind;
    agentId: string;
    prompt: string;
    shell: "powershell" | "cmd";
    command: string;
    scheduleKind: Schedule["kind"];
    runAt: string; // "YYYY-MM-DD HH:mm" in the form's zone
    intervalMinutes: number;
    anchorAtMs: number | null;
    weekday: number;
    time: string;
    timezone: string;
    timeoutMinutes: number;
    missedRunPolicy: MissedRunPolicy;
    notificationPolicy: NotificationPolicy;
    enabled: boolean;
}

export function systemTimeZone(): string {
    try {
        return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
    } catch {
        return "UTC";
    }
}

/** The wall-clock text of an instant in a zone, "YYYY-MM-DD HH:mm"; null for an unknown zone. */
export function wallClockText(ms: number, zone: string): string | null {
    try {
        const parts = new Intl.DateTimeFormat("en-CA", {
            timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
        }).formatToParts(new Date(ms));
        const get = (type: string) => parts.find((part) => part.type === type)?.value ?? "";
        return `${get("year")}-${get("month")}-${get("day")} ${get("hour")}:${get("minute")}`;
    } catch {
        return null;
    }
}

/** The instant of a "YYYY-MM-DD HH:mm" wall-clock time in a zone; null when it cannot be read there. */
export function instantOfWallClock(text: string, zone: string): number | null {
    const match = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(text.trim());
    if (!match) return null;
    const [, y, mo, d, h, mi] = match.map(Number);
    const guess = Date.UTC(y, mo - 1, d, h, mi);
    // Two rounds of offset correction find the instant whose wall clock is the text, if any.
    let candidate = guess;
    for (let round = 0; round < 2; round++) {
        const shown = wallClockText(candidate, zone);
        if (shown === null) return null;
        const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(shown);
        if (!m) return null;
        const [, sy, smo, sd, sh, smi] = m.map(Number);
        candidate += guess - Date.UTC(sy, smo - 1, sd, sh, smi);
    }
    return wallClockText(candidate, zone) === text.trim() ? candidate : null;
}

export function defaultForm(projectPath: string, now: number, zone = systemTimeZone()): TaskForm {
    return {
        name: "", projectPath, executionKind: "agent", agentId: "codex", prompt: "", shell: "powershell", command: "",
        scheduleKind: "daily", runAt: wallClockText(now + 30 * 60_000, zone) ?? "", intervalMinutes: 60, anchorAtMs: null,
        weekday: 1, time: "09:00", timezone: zone, timeoutMinutes: 30, missedRunPolicy: "skip", notificationPolicy: "failures",
        enabled: true,
    };
}

export function formOfTask(task: ScheduledTask): TaskForm {
    const base = defaultForm(task.projectPath, Date.now(), task.timezone);
    const s = task.schedule;
    return {
        ...base,
        name: task.name, executionKind: task.executionKind, agentId: task.agentId ?? "codex", prompt: task.prompt ?? "",
        shell: task.shell === "cmd" ? "cmd" : "powershell", command: task.command ?? "", scheduleKind: s.kind,
        runAt: s.kind === "once" ? wallClockText(s.runAtMs, task.timezone) ?? "" : base.runAt,
        intervalMinutes: s.kind === "interval" ? s.intervalMinutes : 60, anchorAtMs: s.kind === "interval" ? s.anchorAtMs : null,
        weekday: s.kind === "weekly" ? s.weekday : 1, time: s.kind === "daily" || s.kind === "weekly" ? s.time : "09:00",
        timeoutMinutes: Math.round(task.timeoutMs / 60_000), missedRunPolicy: task.missedRunPolicy,
        notificationPolicy: task.notificationPolicy, enabled: task.enabled,
    };
}

/** The schedule a form describes; null when it cannot be built (a "once" time not readable in the zone). */
export function scheduleOfForm(form: TaskForm, now: number): Schedule | null {
    switch (form.scheduleKind) {
        case "once": {
            const at = instantOfWallClock(form.runAt, form.timezone.trim());
            return at === null ? null : { kind: "once", runAtMs: at };
        }
        case "interval":
            return { kind: "interval", intervalMinutes: form.intervalMinutes, anchorAtMs: form.anchorAtMs ?? now + form.intervalMinutes * 60_000 };
        case "daily":
            return { kind: "daily", time: form.time };
        case "weekly":
            return { kind: "weekly", weekday: form.weekday, time: form.time };
    }
}

export function inputOfForm(form: TaskForm, schedule: Schedule): ScheduledTaskInput {
    const agent = form.executionKind === "agent";
    return {
        projectPath: form.projectPath, name: form.name, executionKind: form.executionKind,
        agentId: agent ? form.agentId : null, prompt: agent ? form.prompt : null,
        command: agent ? null : form.command, shell: agent ? null : form.shell,
        schedule, timezone: form.timezone, enabled: form.enabled, timeoutMs: form.timeoutMinutes * 60_000,
        missedRunPolicy: form.missedRunPolicy, notificationPolicy: form.notificationPolicy,
    };
}

/** The first problem the form itself can tell, as a catalogue key; null when it may be sent. */
export function formProblem(form: TaskForm, schedule: Schedule | null): string | null {
    if (form.name.trim() === "") return "scheduledTasks.nameRequired";
    if ([...form.name.trim()].length > 160) return "scheduledTasks.nameTooLong";
    if (form.projectPath.trim() === "") return "scheduledTasks.projectRequired";
    if (form.executionKind === "agent" && form.agentId.trim() === "") return "scheduledTasks.agentRequired";
    if (form.executionKind === "agent" && form.prompt.trim() === "") return "scheduledTasks.promptRequired";
    if (form.executionKind === "command" && form.command.trim() === "") return "scheduledTasks.commandRequired";
    if (form.timezone.trim() === "") return "scheduledTasks.timezoneRequired";
    if (schedule === null) return "scheduledTasks.runAtRequired";
    return null;
}

/** The one agent that can run unattended in read-only mode. */
export const UNATTENDED_AGENT_ID = "codex";

export interface AgentChoice {
    id: string;
    name: string;
    /** Why it cannot be chosen: "unsupported" (no unattended read-only mode), "notInstalled". */
    unavailable: "unsupported" | "notInstalled" | null;
}

/** The editor's agent list from the installed-agents inspection: every agent it names, of which
 * only Codex can be chosen, and only when installed. */
export function agentChoices(agents: readonly { id: string; name: string; installed: boolean }[]): AgentChoice[] {
    return agents.map((agent) => ({
        id: agent.id,
        name: agent.name,
        unavailable: agent.id !== UNATTENDED_AGENT_ID ? "unsupported" : agent.installed ? null : "notInstalled",
    }));
}

/** Whether a run ran an agent (its output is Markdown): from the run's own copy of the task, else
 * from the task as it is now. */
export function isAgentRun(run: Pick<ScheduledRun, "configSnapshot">, task: Pick<ScheduledTask, "executionKind"> | undefined): boolean {
    const snapshot = run.configSnapshot;
    if (snapshot !== null && typeof snapshot === "object" && "executionKind" in snapshot) {
        return (snapshot as { executionKind: unknown }).executionKind === "agent";
    }
    return task?.executionKind === "agent";
}

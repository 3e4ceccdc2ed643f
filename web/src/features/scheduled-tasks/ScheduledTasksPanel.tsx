// The view of the "scheduled-tasks" tab: the tasks of a scope with their state and next run, the
// recent runs, the task editor with its preview, and one run with its output and raw log.
import { Button, Input, InputNumber, Modal, Select, Switch } from "antd";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentCliInspection } from "../../agents/agentCliInspection";
import { openExternalUrl } from "../../bridge/opener";
import { MarkdownPreview } from "../../components/markdown-preview/MarkdownPreview";
import { scheduledTasksApi, type ScheduledTasksApi } from "./scheduledTasksApi";
import {
    agentChoices, defaultForm, formOfTask, formProblem, inputOfForm, isActiveRun, isAgentRun, isFinishedTask, latestRunOf, RECENT_RUNS_SHOWN,
    runDuration, scheduleOfForm, splitRunLog, taskState, tasksInScope, type AgentChoice, type ScheduledRun, type ScheduledTask, type TaskForm,
} from "./scheduledTasksModel";

function errorText(error: unknown): string {
    return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

function formatInstant(ms: number, zone: string): string {
    try {
        return new Intl.DateTimeFormat(undefined, { timeZone: zone, dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
    } catch {
        return new Date(ms).toISOString();
    }
}

/** The installed agents as the editor lists them. */
export type InspectAgents = () => Promise<readonly { id: string; name: string; installed: boolean }[]>;

const inspectInstalledAgents: InspectAgents = () => agentCliInspection().get();

// The list's scroll offset per scope view, kept for the window while the tab closes and reopens.
const listScrollPositions = new Map<string, number>();

interface Props {
    projectPath: string | null;
    api?: ScheduledTasksApi;
    inspectAgents?: InspectAgents;
    /** Opens a file of the project (links in an agent's output). */
    onOpenProjectFile?: (path: string) => void;
}

export function ScheduledTasksPanel({ projectPath, api = scheduledTasksApi, inspectAgents = inspectInstalledAgents, onOpenProjectFile }: Props) {
    const { t } = useTranslation();
    const [tasks, setTasks] = useState<ScheduledTask[]>([]);
    const [runs, setRuns] = useState<ScheduledRun[]>([]);
    const [error, setError] = useState<string | null>(null);
    const [notice, setNotice] = useState<string | null>(null);
    const [scope, setScope] = useState("current");
    const [editor, setEditor] = useState<null | "create" | string>(null);
    const [selectedRunId, setSelectedRunId] = useState<string | null>(null);
    const [showAllRuns, setShowAllRuns] = useState(false);
    const inFlight = useRef<Promise<void> | null>(null);
    const listRef = useRef<HTMLDivElement | null>(null);
    const listShown = selectedRunId === null && editor === null;

    const refresh = useCallback(() => {
        if (inFlight.current) return inFlight.current;
        const job = Promise.all([api.listTasks(), api.listRuns(50)])
            .then(([nextTasks, nextRuns]) => {
                setTasks(nextTasks);
                setRuns(nextRuns);
                setError(null);
            })
            .catch((cause: unknown) => setError(errorText(cause)))
            .finally(() => {
                inFlight.current = null;
            });
        inFlight.current = job;
        return job;
    }, [api]);

    useEffect(() => {
        void refresh();
        let off: (() => void) | undefined;
        let gone = false;
        void api.onChanged(() => void refresh()).then((unlisten) => {
            if (gone) unlisten();
            else off = unlisten;
        });
        return () => {
            gone = true;
            off?.();
        };
    }, [api, refresh]);

    const act = async (work: () => Promise<unknown>, done?: string) => {
        try {
            await work();
            if (done) setNotice(done);
        } catch (cause) {
            setError(errorText(cause));
        }
        await refresh();
    };

    // The scroll position of each scope view, restored when the view returns (also once the tasks
    // it scrolled over are loaded again).
    useLayoutEffect(() => {
        if (!listShown || listRef.current === null) return;
        listRef.current.scrollTop = listScrollPositions.get(scope) ?? 0;
    }, [listShown, scope, tasks.length, runs.length]);

    if (selectedRunId !== null) {
        return <RunDetail api={api} onOpenProjectFile={onOpenProjectFile} runId={selectedRunId} tasks={tasks} runs={runs} onBack={() => setSelectedRunId(null)}
            onRunAgain={(taskId) => void act(async () => setSelectedRunId((await api.runNow(taskId)).id))} refresh={refresh} />;
    }
    if (editor !== null) {
        const task = editor === "create" ? undefined : tasks.find((item) => item.id === editor);
        return <TaskEditor api={api} inspectAgents={inspectAgents} task={task} projectPath={projectPath ?? ""} onClose={() => setEditor(null)}
            onSaved={async (message) => { await refresh(); setNotice(message); setEditor(null); }} />;
    }

    const shown = tasksInScope(tasks, scope, projectPath);
    const scopeProjects = [...new Set([...(projectPath ? [projectPath] : []), ...tasks.map((task) => task.projectPath)])];
    const scopedRuns = scope === "all" ? runs : runs.filter((run) => run.projectPath === (scope === "current" ? projectPath : scope));
    const visibleRuns = showAllRuns ? scopedRuns : scopedRuns.slice(0, RECENT_RUNS_SHOWN);
    return (
        <div className="mivora-scheduled-tasks" data-testid="scheduled-tasks-panel" ref={listRef} style={{ height: "100%", overflow: "auto" }}
            onScroll={(event) => listScrollPositions.set(scope, event.currentTarget.scrollTop)}>
            <div className="mivora-scheduled-tasks-toolbar">
                <Select value={scope} onChange={setScope} data-testid="scheduled-scope" style={{ minWidth: 200 }}
                    options={[{ value: "current", label: t("scheduledTasks.scopeCurrent") }, { value: "all", label: t("scheduledTasks.scopeAll") },
                        ...scopeProjects.map((path) => ({ value: path, label: path }))]} />
                <Button type="primary" onClick={() => setEditor("create")} data-testid="scheduled-create">{t("scheduledTasks.create")}</Button>
                <Button onClick={() => void refresh()}>{t("scheduledTasks.refresh")}</Button>
            </div>
            {error !== null && <div className="mivora-scheduled-error" role="alert">{error}</div>}
            {notice !== null && <div className="mivora-scheduled-notice" role="status">{notice}</div>}
            {shown.length === 0 ? (
                <div className="mivora-scheduled-empty">{scope === "current" && projectPath === null ? t("scheduledTasks.noProject") : t("scheduledTasks.empty")}</div>
            ) : (
                <ul className="mivora-scheduled-list">
                    {shown.map((task) => {
                        const latest = latestRunOf(runs, task.id);
                        const active = latest !== undefined && isActiveRun(latest);
                        const finished = isFinishedTask(task);
                        return (
                            <li key={task.id} data-task-id={task.id} data-testid="scheduled-task-row">
                                <span className="mivora-scheduled-kind">{(task.agentId ?? task.shell ?? "").toUpperCase()}</span>
                                <strong>{task.name}</strong>
                                <span>{describeSchedule(t, task)}</span>
                                {scope === "all" && <span>{task.projectName}</span>}
                                <span data-testid="scheduled-task-state">{t(`scheduledTasks.state.${taskState(task, runs)}`)}</span>
                                <span>{task.enabled && task.nextRunAtMs !== null
                                    ? t("scheduledTasks.nextRun", { time: formatInstant(task.nextRunAtMs, task.timezone) })
                                    : finished ? t("scheduledTasks.finishedHint") : t("scheduledTasks.pausedHint")}</span>
                                {latest?.error && <span className="mivora-scheduled-error">{latest.error}</span>}
                                <Button size="small" disabled={active} data-testid="scheduled-run-now"
                                    onClick={() => void act(async () => {
                                        const run = await api.runNow(task.id);
                                        setRuns((current) => [run, ...current.filter((item) => item.id !== run.id)]);
                                        setSelectedRunId(run.id);
                                    }, t("scheduledTasks.queued"))}>{t("scheduledTasks.runNow")}</Button>
                                <Button size="small" onClick={() => setEditor(task.id)} data-testid="scheduled-edit">{t("scheduledTasks.edit")}</Button>
                                <Button size="small" danger data-testid="scheduled-delete" onClick={() => Modal.confirm({
                                    content: t("scheduledTasks.deleteConfirm", { name: task.name }),
                                    onOk: () => act(() => api.remove(task.id)),
                                })}>{t("scheduledTasks.delete")}</Button>
                                <Switch size="small" checked={task.enabled} disabled={finished} data-testid="scheduled-enabled"
                                    onChange={(checked) => void act(() => api.setEnabled(task.id, checked))} />
                            </li>
                        );
                    })}
                </ul>
            )}
            <div className="mivora-scheduled-runs">
                <div>
                    <strong>{t("scheduledTasks.recentRuns")}</strong>
                    <Switch size="small" checked={showAllRuns} onChange={setShowAllRuns} /> {t("scheduledTasks.viewAll")}
                </div>
                <ul>
                    {visibleRuns.map((run) => {
                        const duration = runDuration(run);
                        return (
                            <li key={run.id} data-testid="scheduled-run-row" data-run-status={run.status} onClick={() => setSelectedRunId(run.id)}>
                                <span>{t(`scheduledTasks.status.${run.status}`)}</span> <strong>{run.taskName}</strong>{" "}
                                {run.error && <span>{run.error}</span>}{" "}
                                <span>{new Date(run.startedAtMs ?? run.createdAtMs).toLocaleString()}</span>{" "}
                                <span>{duration ? formatDuration(t, duration) : t(`scheduledTasks.status.${run.status}`)}</span>
                            </li>
                        );
                    })}
                </ul>
            </div>
        </div>
    );
}

type T = ReturnType<typeof useTranslation>["t"];

function formatDuration(t: T, d: { minutes: number; seconds: number }): string {
    return d.minutes === 0 ? t("scheduledTasks.durationSeconds", { seconds: d.seconds })
        : t("scheduledTasks.durationMinutesSeconds", { minutes: d.minutes, seconds: d.seconds });
}

function describeSchedule(t: T, task: ScheduledTask): string {
    const s = task.schedule;
    switch (s.kind) {
        case "once": return t("scheduledTasks.onceAt", { time: formatInstant(s.runAtMs, task.timezone) });
        case "interval": return t("scheduledTasks.everyMinutes", { minutes: s.intervalMinutes });
        case "daily": return t("scheduledTasks.everyDayAt", { time: s.time });
        case "weekly": return t("scheduledTasks.everyWeekAt", { weekday: t(`scheduledTasks.weekday${s.weekday}`), time: s.time });
    }
}

function TaskEditor(props: { api: ScheduledTasksApi; inspectAgents: InspectAgents; task?: ScheduledTask; projectPath: string; onClose: () => void; onSaved: (message: string) => Promise<void> }) {
    const { t } = useTranslation();
    const [initial] = useState<TaskForm>(() => (props.task ? formOfTask(props.task) : defaultForm(props.projectPath, Date.now())));
    const [form, setForm] = useState<TaskForm>(initial);
    const [preview, setPreview] = useState<{ times: number[] } | { error: string } | null>(null);
    const [saveError, setSaveError] = useState<string | null>(null);
    const set = <K extends keyof TaskForm>(key: K, value: TaskForm[K]) => setForm((current) => ({ ...current, [key]: value }));
    const [agents, setAgents] = useState<AgentChoice[] | null>(null);
    const [agentsError, setAgentsError] = useState<string | null>(null);
    const { inspectAgents } = props;
    useEffect(() => {
        let stale = false;
        inspectAgents().then(
            (found) => { if (!stale) setAgents(agentChoices(found)); },
            (cause: unknown) => { if (!stale) setAgentsError(errorText(cause)); },
        );
        return () => { stale = true; };
    }, [inspectAgents]);
    const agentOptions = (agents ?? []).map((agent) => ({
        value: agent.id,
        disabled: agent.unavailable !== null,
        label: agent.unavailable === null ? agent.name : `${agent.name} · ${t(agent.unavailable === "unsupported" ? "scheduledTasks.agentUnsupported" : "scheduledTasks.agentNotInstalled")}`,
    }));

    useEffect(() => {
        const schedule = scheduleOfForm(form, Date.now());
        if (schedule === null || form.timezone.trim() === "") {
            setPreview(null);
            return;
        }
        let stale = false;
        const timer = setTimeout(() => {
            props.api.preview(schedule, form.timezone, 3)
                .then((times) => { if (!stale) setPreview({ times }); })
                .catch((cause: unknown) => { if (!stale) setPreview({ error: errorText(cause) }); });
        }, 250);
        return () => { stale = true; clearTimeout(timer); };
    }, [form, props.api]);

    const save = async () => {
        const schedule = scheduleOfForm(form, Date.now());
        const problem = formProblem(form, schedule);
        if (problem !== null || schedule === null) {
            setSaveError(t(problem ?? "scheduledTasks.runAtRequired"));
            return;
        }
        try {
            const input = inputOfForm(form, schedule);
            if (props.task) await props.api.update(props.task.id, input);
            else await props.api.create(input);
            await props.onSaved(t(props.task ? "scheduledTasks.saveSuccess" : "scheduledTasks.createSuccess"));
        } catch (cause) {
            setSaveError(errorText(cause));
        }
    };
    const cancel = () => {
        if (JSON.stringify(form) === JSON.stringify(initial)) props.onClose();
        else Modal.confirm({ content: t("scheduledTasks.discardConfirm"), onOk: props.onClose });
    };

    return (
        <div className="mivora-scheduled-editor" data-testid="scheduled-editor">
            {saveError !== null && <div className="mivora-scheduled-error" role="alert" data-testid="scheduled-save-error">{saveError}</div>}
            <label>{t("scheduledTasks.name")}<Input value={form.name} maxLength={160} onChange={(e) => set("name", e.target.value)} data-testid="scheduled-name" /></label>
            <label>{t("scheduledTasks.project")}<Input value={form.projectPath} onChange={(e) => set("projectPath", e.target.value)} /></label>
            <label>{t("scheduledTasks.type")}<Select value={form.executionKind} onChange={(v) => set("executionKind", v)} data-testid="scheduled-kind"
                options={[{ value: "agent", label: t("scheduledTasks.kindAgent") }, { value: "command", label: t("scheduledTasks.kindCommand") }]} /></label>
            {form.executionKind === "agent" ? (
                <>
                    <label>{t("scheduledTasks.agent")}<Select value={form.agentId === "" ? undefined : form.agentId} onChange={(v) => set("agentId", v)}
                        loading={agents === null && agentsError === null} options={agentOptions} data-testid="scheduled-agent" style={{ minWidth: 240 }} /></label>
                    {agentsError !== null && <div className="mivora-scheduled-error" role="alert" data-testid="scheduled-agents-error">{t("scheduledTasks.agentInspectFailed", { error: agentsError })}</div>}
                    <label>{t("scheduledTasks.prompt")}<Input.TextArea value={form.prompt} maxLength={65536} onChange={(e) => set("prompt", e.target.value)} /></label>
                </>
            ) : (
                <>
                    <label>{t("scheduledTasks.shell")}<Select value={form.shell} onChange={(v) => set("shell", v)}
                        options={[{ value: "powershell", label: "PowerShell" }, { value: "cmd", label: "CMD" }]} /></label>
                    <label>{t("scheduledTasks.command")}<Input.TextArea value={form.command} maxLength={65536} onChange={(e) => set("command", e.target.value)} data-testid="scheduled-command" /></label>
                </>
            )}
            <label>{t("scheduledTasks.scheduleType")}<Select value={form.scheduleKind} onChange={(v) => set("scheduleKind", v)}
                options={(["once", "interval", "daily", "weekly"] as const).map((kind) => ({ value: kind, label: t(`scheduledTasks.kind.${kind}`) }))} /></label>
            <label>{t("scheduledTasks.timezone")}<Input value={form.timezone} placeholder="Asia/Shanghai" onChange={(e) => set("timezone", e.target.value)} data-testid="scheduled-timezone" /></label>
            {form.scheduleKind === "once" && <label>{t("scheduledTasks.runAt")}<Input value={form.runAt} placeholder="YYYY-MM-DD HH:mm" onChange={(e) => set("runAt", e.target.value)} /></label>}
            {form.scheduleKind === "interval" && <label>{t("scheduledTasks.intervalMinutes")}<InputNumber min={1} max={10080} value={form.intervalMinutes} onChange={(v) => set("intervalMinutes", Number(v ?? 1))} /></label>}
            {form.scheduleKind === "weekly" && <label>{t("scheduledTasks.weekday")}<Select value={form.weekday} onChange={(v) => set("weekday", v)}
                options={[1, 2, 3, 4, 5, 6, 7].map((day) => ({ value: day, label: t(`scheduledTasks.weekday${day}`) }))} /></label>}
            {(form.scheduleKind === "daily" || form.scheduleKind === "weekly") && <label>{t("scheduledTasks.time")}<Input value={form.time} placeholder="HH:MM" onChange={(e) => set("time", e.target.value)} data-testid="scheduled-time" /></label>}
            <label>{t("scheduledTasks.timeoutMinutes")}<InputNumber min={1} max={240} value={form.timeoutMinutes} onChange={(v) => set("timeoutMinutes", Number(v ?? 30))} /></label>
            <label>{t("scheduledTasks.missedRuns")}<Select value={form.missedRunPolicy} onChange={(v) => set("missedRunPolicy", v)}
                options={[{ value: "skip", label: t("scheduledTasks.missedSkip") }, { value: "runOnceWithinGrace", label: t("scheduledTasks.missedGrace") }]} /></label>
            <label>{t("scheduledTasks.notifications")}<Select value={form.notificationPolicy} onChange={(v) => set("notificationPolicy", v)}
                options={(["failures", "all", "none"] as const).map((policy) => ({ value: policy, label: t(`scheduledTasks.notify.${policy}`) }))} /></label>
            <div className="mivora-scheduled-preview" data-testid="scheduled-preview">
                {preview === null ? t("scheduledTasks.previewEmpty")
                    : "error" in preview ? preview.error
                        : preview.times.map((time) => <div key={time}>{formatInstant(time, form.timezone)}</div>)}
            </div>
            <Button type="primary" onClick={() => void save()} data-testid="scheduled-save">{t("scheduledTasks.save")}</Button>
            <Button onClick={cancel}>{t("scheduledTasks.cancel")}</Button>
        </div>
    );
}

function RunDetail(props: { api: ScheduledTasksApi; onOpenProjectFile?: (path: string) => void; runId: string; tasks: ScheduledTask[]; runs: ScheduledRun[]; onBack: () => void; onRunAgain: (taskId: string) => void; refresh: () => Promise<void> }) {
    const { t } = useTranslation();
    const listed = props.runs.find((run) => run.id === props.runId);
    const [run, setRun] = useState<ScheduledRun | null>(listed ?? null);
    const [log, setLog] = useState("");
    const [error, setError] = useState<string | null>(null);
    useEffect(() => {
        let stale = false;
        void props.api.getRun(props.runId).then(async (fresh) => {
            const text = fresh.logAvailable ? await props.api.getLog(props.runId) : "";
            if (!stale) { setRun(fresh); setLog(text); }
        }).catch((cause: unknown) => { if (!stale) setError(errorText(cause)); });
        return () => { stale = true; };
    }, [props.api, props.runId, listed?.status, listed?.completedAtMs]);
    if (run === null) return <div data-testid="scheduled-run-detail">{error}</div>;
    const task = props.tasks.find((item) => item.id === run.taskId);
    const zone = task?.timezone ?? "UTC";
    const active = isActiveRun(run);
    const taskBusy = task !== undefined && props.runs.some((item) => item.taskId === task.id && isActiveRun(item));
    const { output, diagnostics } = splitRunLog(log);
    const duration = runDuration(run);
    return (
        <div className="mivora-scheduled-run" data-testid="scheduled-run-detail" data-run-status={run.status}>
            <Button onClick={props.onBack} data-testid="scheduled-back">{t("scheduledTasks.back")}</Button>
            <h3>{run.taskName} · {t(`scheduledTasks.status.${run.status}`)}</h3>
            {error !== null && <div className="mivora-scheduled-error" role="alert">{error}</div>}
            {active ? (
                <Button danger data-testid="scheduled-cancel" onClick={() => void props.api.cancel(run.id)
                    .then(() => props.refresh()).then(props.onBack).catch((cause: unknown) => setError(errorText(cause)))}>{t("scheduledTasks.cancelRun")}</Button>
            ) : (
                <Button disabled={task === undefined || taskBusy} onClick={() => task && props.onRunAgain(task.id)}>{t("scheduledTasks.runAgain")}</Button>
            )}
            <dl>
                <dt>{t("scheduledTasks.trigger")}</dt><dd>{t(`scheduledTasks.trigger_${run.trigger}`)}</dd>
                {run.scheduledAtMs !== null && <><dt>{t("scheduledTasks.plannedAt")}</dt><dd>{formatInstant(run.scheduledAtMs, zone)}</dd></>}
                <dt>{t("scheduledTasks.startedAt")}</dt><dd>{formatInstant(run.startedAtMs ?? run.createdAtMs, zone)}</dd>
                {run.completedAtMs !== null && <><dt>{t("scheduledTasks.completedAt")}</dt><dd>{formatInstant(run.completedAtMs, zone)}</dd></>}
                {duration && <><dt>{t("scheduledTasks.duration")}</dt><dd>{formatDuration(t, duration)}</dd></>}
                {run.exitCode !== null && <><dt>{t("scheduledTasks.exitCode")}</dt><dd>{run.exitCode}</dd></>}
                <dt>{t("scheduledTasks.result")}</dt><dd>{run.summary ?? run.error ?? ""}</dd>
            </dl>
            {isAgentRun(run, task) ? (
                <div className="mivora-scheduled-output" data-testid="scheduled-output" data-output-kind="markdown">
                    <MarkdownPreview content={output} projectPath={run.projectPath} enableImagePreview={false} onOpenProjectPath={props.onOpenProjectFile}
                        onOpenExternalLink={(url) => void openExternalUrl(url).catch((cause: unknown) => setError(errorText(cause)))} />
                </div>
            ) : (
                <pre className="mivora-scheduled-output" data-testid="scheduled-output" data-output-kind="text">{diagnostics ? `${output}\n${diagnostics}` : output}</pre>
            )}
            <details>
                <summary>{t("scheduledTasks.rawLog")}</summary>
                <pre data-testid="scheduled-raw-log">{log}</pre>
            </details>
        </div>
    );
}

export default ScheduledTasksPanel;

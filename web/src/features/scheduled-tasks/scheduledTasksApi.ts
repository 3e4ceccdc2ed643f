// The scheduled-task commands of the back end.
import { invoke, listen } from "../../bridge";
import type { Schedule, ScheduledRun, ScheduledTask, ScheduledTaskInput } from "./scheduledTasksModel";

export const SCHEDULED_TASKS_CHANGED = "mivora:scheduled-tasks-changed";

export const scheduledTasksApi = {
    listTasks: () => invoke<ScheduledTask[]>("list_scheduled_tasks", { projectPath: null }),
    listRuns: (limit: number) => invoke<ScheduledRun[]>("list_scheduled_task_runs", { projectPath: null, limit }),
    create: (task: ScheduledTaskInput) => invoke<ScheduledTask>("create_scheduled_task", { task }),
    update: (taskId: string, task: ScheduledTaskInput) => invoke<ScheduledTask>("update_scheduled_task", { taskId, task }),
    setEnabled: (taskId: string, enabled: boolean) => invoke<ScheduledTask>("set_scheduled_task_enabled", { taskId, enabled }),
    remove: (taskId: string) => invoke<null>("delete_scheduled_task", { taskId }),
    runNow: (taskId: string) => invoke<ScheduledRun>("run_scheduled_task_now", { taskId }),
    getRun: (runId: string) => invoke<ScheduledRun>("get_scheduled_task_run", { runId }),
    getLog: (runId: string) => invoke<string>("get_scheduled_task_run_log", { runId }),
    cancel: (runId: string) => invoke<null>("cancel_scheduled_task_run", { runId }),
    preview: (schedule: Schedule, timezone: string, count = 3) =>
        invoke<number[]>("preview_scheduled_task_runs", { schedule, timezone, count }),
    onChanged: (handler: () => void) => listen(SCHEDULED_TASKS_CHANGED, handler),
};

export type ScheduledTasksApi = typeof scheduledTasksApi;

// Clone tasks of the window: the tasks started from the clone dialog, updated by the
// "git-clone-task-event" payloads. A completed task opens its project and leaves the list, a
// failed one shows its error and leaves it, a cancelled one just leaves it.
//
// Invariants: a task appears once per taskId; a payload of a task already ended is ignored.
import { cloneProgressText, type CloneEvent } from "./gitRemoteModel";

export interface CloneEventPayload extends CloneEvent {
    projectPath: string;
    directoryName: string;
    remoteUrl: string;
    detail: string | null;
    error: string | null;
}

export interface CloneTask {
    taskId: string;
    projectPath: string;
    directoryName: string;
    remoteUrl: string;
    last: CloneEventPayload | null;
}

export type CloneEffect = { kind: "open"; projectPath: string } | { kind: "failed"; error: string | null } | null;

/** The list after one payload, and what the window should do about it. */
export function applyCloneEvent(tasks: CloneTask[], ended: Set<string>, event: CloneEventPayload): { tasks: CloneTask[]; effect: CloneEffect } {
    if (ended.has(event.taskId)) return { tasks, effect: null };
    if (event.status !== "progress") {
        ended.add(event.taskId);
        const rest = tasks.filter((task) => task.taskId !== event.taskId);
        if (event.status === "completed") return { tasks: rest, effect: { kind: "open", projectPath: event.projectPath } };
        if (event.status === "failed") return { tasks: rest, effect: { kind: "failed", error: event.error } };
        return { tasks: rest, effect: null };
    }
    const known = tasks.some((task) => task.taskId === event.taskId);
    const updated = { taskId: event.taskId, projectPath: event.projectPath, directoryName: event.directoryName, remoteUrl: event.remoteUrl, last: event };
    return { tasks: known ? tasks.map((task) => (task.taskId === event.taskId ? updated : task)) : [...tasks, updated], effect: null };
}

export function cloneTaskText(task: CloneTask, stageLabel: (stage: string) => string): string {
    return task.last === null ? task.directoryName : cloneProgressText(task.last, stageLabel);
}

/**
 * The clones this window started. Payloads of other windows' clones are not this window's
 * business (their completion must not open the project here too); a payload that arrives before
 * its start has been recorded waits for it.
 */
class CloneTaskStore {
    private tasks: CloneTask[] = [];
    private ended = new Set<string>();
    private early = new Map<string, CloneEventPayload[]>();
    private listeners = new Set<() => void>();
    private effects: (effect: NonNullable<CloneEffect>) => void = () => {};

    list(): CloneTask[] {
        return this.tasks;
    }
    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }
    onEffect(handler: (effect: NonNullable<CloneEffect>) => void): () => void {
        this.effects = handler;
        return () => {
            if (this.effects === handler) this.effects = () => {};
        };
    }
    started(task: { taskId: string; projectPath: string; directoryName: string; remoteUrl: string }): void {
        if (this.ended.has(task.taskId) || this.tasks.some((t) => t.taskId === task.taskId)) return;
        this.tasks = [...this.tasks, { ...task, last: null }];
        this.notify();
        const waiting = this.early.get(task.taskId) ?? [];
        this.early.delete(task.taskId);
        for (const event of waiting) this.apply(event);
    }
    apply(event: CloneEventPayload): void {
        if (!this.ended.has(event.taskId) && !this.tasks.some((t) => t.taskId === event.taskId)) {
            const waiting = this.early.get(event.taskId) ?? [];
            // A few payloads of a start not yet recorded; anything older is of no use.
            this.early.set(event.taskId, [...waiting.slice(-7), event]);
            if (this.early.size > 32) this.early.delete(this.early.keys().next().value as string);
            return;
        }
        const next = applyCloneEvent(this.tasks, this.ended, event);
        if (next.tasks !== this.tasks) {
            this.tasks = next.tasks;
            this.notify();
        }
        if (next.effect !== null) this.effects(next.effect);
    }
    private notify(): void {
        for (const listener of this.listeners) listener();
    }
}

export const cloneTasks = new CloneTaskStore();

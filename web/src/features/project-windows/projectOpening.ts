// Opening a project from the launcher, the project switcher, the recent list or a dropped folder.
import { errorText } from "../../core/errorText";
import { normalizeRecentPath } from "../recent-projects/recentProjects";
import type { ProjectOpenBehavior } from "../settings/settingsTypes";
import { parseWindowContext, type OpenDisposition, type WindowChoice, type WindowProjectContext } from "./windowContext";

export interface OpenChoice {
    disposition: WindowChoice;
    remember: boolean;
}

export interface ProjectOpenerDeps {
    /** The project this window shows now (null in launcher mode). */
    currentProjectPath(): string | null;
    windowLabel(): string;
    isLauncher(): boolean;
    /** Paths of the projects other windows show. */
    projectsShownElsewhere(): Promise<string[]>;
    behavior(): ProjectOpenBehavior;
    /** Whether this window has a running session or an unsaved tab. */
    hasRunningWork(): boolean;
    /** Opens the T/W/D choice; resolves with the choice, or null when it was dismissed. The error of
     * a failed open is shown in the choice, so the dialog gets `attempt` to run the open with. */
    ask(path: string, attempt: (choice: OpenChoice) => Promise<string | null>): Promise<void>;
    setBehavior(behavior: ProjectOpenBehavior): void;
    flushRecovery(): Promise<void>;
    checkpointTerminals(projectPath: string): Promise<void>;
    openProjectWindow(path: string, disposition: OpenDisposition): Promise<unknown>;
    /** The old project of this window was replaced: stop its sessions, drop its workspace and
     * documents. */
    dropProject(projectPath: string): void;
    applyContext(context: WindowProjectContext): Promise<void>;
    touchRecent(project: { path: string; name: string }): void;
    closeSelf(): void;
    /** Shows "sidebar.projectWindowOpenFailed" with the error. */
    showOpenFailed(error: string): void;
}

export class ProjectOpener {
    constructor(private readonly deps: ProjectOpenerDeps) {}

    /** Opens a project; resolves once the open has been handled (or a choice is shown). */
    async open(path: string, options: { disposition?: OpenDisposition } = {}): Promise<void> {
        const { deps } = this;
        const target = path.trim();
        if (target === "") return;
        const current = deps.currentProjectPath();
        if (current !== null && normalizeRecentPath(current) === normalizeRecentPath(target)) return;

        let elsewhere = false;
        try {
            const shown = await deps.projectsShownElsewhere();
            elsewhere = shown.some((shownPath) => normalizeRecentPath(shownPath) === normalizeRecentPath(target));
        } catch (error) {
            console.warn("Could not list the open project windows:", error);
        }
        if (elsewhere) {
            const failure = await this.perform(target, "new_window");
            if (failure !== null) deps.showOpenFailed(failure);
            return;
        }
        if (options.disposition !== undefined) {
            const failure = await this.perform(target, options.disposition);
            if (failure !== null) deps.showOpenFailed(failure);
            return;
        }
        const behavior = deps.behavior();
        if (behavior === "new_window" || (behavior === "current_window" && !deps.hasRunningWork())) {
            const failure = await this.perform(target, behavior);
            if (failure !== null) deps.showOpenFailed(failure);
            return;
        }
        await deps.ask(target, async (choice) => {
            if (choice.remember) deps.setBehavior(choice.disposition);
            return this.perform(target, choice.disposition);
        });
    }

    /** Runs the open; resolves with the error text of a failure, else null. */
    private async perform(path: string, disposition: OpenDisposition): Promise<string | null> {
        const { deps } = this;
        const previous = deps.currentProjectPath();
        const wasLauncher = deps.isLauncher();
        try {
            await deps.flushRecovery().catch(() => undefined);
            if (previous !== null) await deps.checkpointTerminals(previous).catch((error: unknown) => console.warn("Could not checkpoint the terminals:", error));
            const answer = parseWindowContext(await deps.openProjectWindow(path, disposition));
            if (answer === null) throw new Error("open_project_window answered without a window context");
            const project = answer.mode === "project" && answer.projectPath !== null ? { path: answer.projectPath, name: answer.projectName ?? answer.projectPath } : null;
            if (answer.windowLabel === deps.windowLabel()) {
                if (previous !== null && project !== null && normalizeRecentPath(previous) !== normalizeRecentPath(project.path)) deps.dropProject(previous);
                if (project !== null) deps.touchRecent(project);
                await deps.applyContext(answer);
            } else {
                if (project !== null) deps.touchRecent(project);
                if (wasLauncher) deps.closeSelf();
            }
            return null;
        } catch (error) {
            return errorText(error);
        }
    }
}

export const STARTUP_RESTORE_DELAY_MS = 100;

/** The window "main" in launcher mode with `startupRestoreLastProject` on and a last project
 * opens that project ("auto") 100 ms after its context is ready, unless a project arrived
 * meanwhile. Returns a cancel function. */
export function scheduleStartupRestore(options: {
    windowLabel: string;
    isLauncher(): boolean;
    enabled: boolean;
    lastProjectPath: string | null;
    open(path: string): void;
    setTimer?: (callback: () => void, ms: number) => unknown;
    clearTimer?: (handle: unknown) => void;
}): () => void {
    if (options.windowLabel !== "main" || !options.enabled || options.lastProjectPath === null || !options.isLauncher()) return () => undefined;
    const setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    const path = options.lastProjectPath;
    const handle = setTimer(() => {
        if (options.isLauncher()) options.open(path);
    }, STARTUP_RESTORE_DELAY_MS);
    return () => clearTimer(handle);
}

// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = await vi.hoisted(async () => (await import("../testing/fakeBackend")).createFakeBackend());

const launcher = vi.hoisted(() => ({
    relaunch: [] as Array<[string, string]>,
    agents: [] as Array<Record<string, unknown>>,
    /** While set, relaunches stay pending until it is called. */
    hold: null as Promise<void> | null,
}));

vi.mock("../bridge", () => backend.bridgeModule());
vi.mock("../terminal/checkpoints", () => ({ checkpointProjectTerminals: async () => undefined }));
vi.mock("../features/sessions/sessionLauncher", () => ({
    relaunchSession: async (_deps: unknown, id: string, mode: string) => {
        launcher.relaunch.push([id, mode]);
        if (launcher.hold) await launcher.hold;
        return true;
    },
    createShellSession: async (deps: { store: { add(s: unknown): void }; onSessionAdded?(s: unknown, r: unknown): void }, request: { projectPath: string; shell: string; menuText: string; presentation?: string }) => {
        const session = { id: `shell-${launcher.relaunch.length}`, path: request.projectPath, name: request.menuText, createdAt: 1, agentId: request.shell, isActive: true, status: "waiting", statusRevision: 0, ephemeral: true, presentation: request.presentation };
        deps.store.add(session);
        deps.onSessionAdded?.(session, request);
        return session;
    },
    createAgentSession: async (deps: { store: { add(s: unknown): void }; onSessionAdded?(s: unknown, r: unknown): void }, request: { projectPath: string; agentId: string; name: string; prompt?: string; presentation?: string; permissions?: unknown }) => {
        launcher.agents.push(request);
        const session = { id: `agent-${launcher.agents.length}`, path: request.projectPath, name: request.name, createdAt: 1, agentId: request.agentId, isActive: true, status: "waiting", statusRevision: 0, presentation: request.presentation };
        deps.store.add(session);
        deps.onSessionAdded?.(session, request);
        return session;
    },
}));

import { MemoryStorage } from "../testing/memoryStorage";
import { createAppStore, type AppStoreApi } from "../stores/appStore";
import { currentWorkspace } from "../workspace/workspaceSlice";
import { MainWindowController } from "./mainWindowController";
import { openNewSessionDialog } from "../features/new-session/newSessionDialogState";
import { showToast } from "../toast/showToast";
import { emptyWorkspace, openTab, sessionTab, updateTab } from "../workspace/workspace";

const P = "/work/proj";

function recoveryPayload() {
    const sessions = ["a", "b"].map((id) => ({ id, path: P, name: `agent ${id}`, createdAt: 1, agentId: "claude", isActive: true, status: "running", statusRevision: 3 }));
    const workspace = openTab(openTab(emptyWorkspace(), sessionTab({ id: "a" }, 1), 1), sessionTab({ id: "b" }, 2), 2);
    return { version: 1, projectPath: P, updatedAt: 5, sessions, workspace, editorViews: {}, diffs: {} };
}

let store: AppStoreApi;
let controller: MainWindowController;

beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    backend.reset();
    launcher.relaunch.length = 0;
    launcher.agents.length = 0;
    launcher.hold = null;
    localStorage.clear();
    backend.answers.set("get_workspace_restore_enabled", () => true);
    backend.answers.set("list_open_project_windows", () => []);
    backend.answers.set("get_existing_project_paths", (args) => args.paths);
    store = createAppStore({ getStorage: () => new MemoryStorage() });
    store.getState().setPersistentSettingsReady();
});

afterEach(() => {
    controller?.dispose();
    vi.useRealTimers();
    vi.restoreAllMocks();
});

async function startIn(context: Record<string, unknown>) {
    backend.answers.set("get_window_project_context", () => context);
    controller = new MainWindowController({ store });
    controller.start();
    await vi.advanceTimersByTimeAsync(0);
}

describe("MainWindowController", () => {
    it("restores a project's workspace, relaunches its sessions through the queue and saves changes 750 ms later", async () => {
        backend.answers.set("read_workspace_recovery", () => recoveryPayload());
        await startIn({ windowLabel: "project:1", mode: "project", projectPath: P, projectName: "proj" });
        expect(backend.named("read_workspace_recovery")).toEqual([{ projectPath: P }]);
        expect(Object.keys(currentWorkspace(store.getState()).tabsById)).toEqual(["a", "b"]);
        expect(store.getState().recentProjects.map((p) => p.path)).toEqual([P]);
        expect(launcher.relaunch).toEqual([
            ["b", "auto"],
            ["a", "auto"],
        ]);

        store.getState().updateWorkspace(P, (ws) => openTab(ws, sessionTab({ id: "a" }, 9), 9));
        await vi.advanceTimersByTimeAsync(749);
        const before = backend.named("save_workspace_recovery").length;
        await vi.advanceTimersByTimeAsync(1);
        const saves = backend.named("save_workspace_recovery");
        expect(saves.length).toBe(before + 1);
        expect(saves.at(-1)).toMatchObject({ projectPath: P, payload: { version: 1, projectPath: P } });
        expect((saves.at(-1)!.payload as { workspace: { focusedTabId: string } }).workspace.focusedTabId).toBe("a");
    });

    it("a launcher main window opens the last project 100 ms after its context is ready", async () => {
        store.getState().setLastProject({ path: P, name: "proj" });
        backend.answers.set("open_project_window", (args) => ({ windowLabel: "main", mode: "project", projectPath: args.path, projectName: "proj" }));
        backend.answers.set("read_workspace_recovery", () => null);
        await startIn({ windowLabel: "main", mode: "launcher", projectPath: null, projectName: null });
        expect(store.getState().windowMode).toBe("launcher");
        await vi.advanceTimersByTimeAsync(100);
        expect(backend.named("open_project_window")).toEqual([{ path: P, disposition: "auto" }]);
        expect(store.getState().currentProject).toEqual({ path: P, name: "proj" });
    });

    it("switching this window to another project saves the old project as it was, never emptied", async () => {
        backend.answers.set("read_workspace_recovery", (args) => (args.projectPath === P ? recoveryPayload() : null));
        backend.answers.set("open_project_window", (args) => ({ windowLabel: "main", mode: "project", projectPath: args.path, projectName: null }));
        store.getState().applySettings({ projectOpenBehavior: "current_window" });
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        store.getState().updateWorkspace(P, (ws) => openTab(ws, sessionTab({ id: "a" }, 9), 9));
        await controller.openProject("/work/next");
        await vi.advanceTimersByTimeAsync(2000);
        const saved = backend.named("save_workspace_recovery").filter((args) => args.projectPath === P);
        expect(saved.length).toBeGreaterThan(0);
        for (const args of saved) expect(Object.keys((args.payload as { workspace: { tabsById: object } }).workspace.tabsById)).toEqual(["a", "b"]);
        expect(store.getState().currentProjectPath).toBe("/work/next");
        expect(store.getState().projectSessions[P]!.every((s) => !s.isActive)).toBe(true);
    });

    it("names a session from its first typed prompt and then from the generated title; archiving drops its tab", async () => {
        backend.answers.set("read_workspace_recovery", () => recoveryPayload());
        backend.answers.set("generate_session_title", () => "登录修复与测试");
        await startIn({ windowLabel: "project:1", mode: "project", projectPath: P, projectName: "proj" });
        controller.promptCommitted("a", "请帮我修复登录问题");
        controller.promptCommitted("a", "second line does nothing");
        const session = () => store.getState().projectSessions[P]!.find((entry) => entry.id === "a")!;
        expect(session()).toMatchObject({ hasPromptHistory: true, temporaryTitle: "修复登录问题" });
        await vi.advanceTimersByTimeAsync(0);
        expect(backend.named("generate_session_title")).toEqual([{ prompt: "请帮我修复登录问题", path: P, sessionKind: "agent" }]);
        expect(session()).toMatchObject({ name: "登录修复与测试", generatedTitle: "登录修复与测试", titleSource: "auto" });
        expect(currentWorkspace(store.getState()).tabsById.a!.title).toBe("登录修复与测试");
        expect(await controller.sessionActions.archive("a", false)).toBe(true);
        expect(backend.named("close_pty")).toEqual([{ sessionId: "a" }]);
        expect(Object.keys(currentWorkspace(store.getState()).tabsById)).toEqual(["b"]);
        expect(store.getState().projectArchivedSessions[P]!.map((entry) => entry.id)).toEqual(["a"]);
    });

    it("closing a plain shell's tab closes its terminal first and drops the session", async () => {
        backend.answers.set("read_workspace_recovery", () => null);
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        await controller.newTerminal();
        const [tabId] = Object.keys(currentWorkspace(store.getState()).tabsById);
        expect(tabId).toBeDefined();
        await controller.closeTab(tabId!);
        expect(backend.named("close_pty")).toEqual([{ sessionId: tabId }]);
        expect(store.getState().projectSessions[P]).toEqual([]);
        expect(currentWorkspace(store.getState())).toEqual(emptyWorkspace());
    });

    it("a notification's focus request brings the session's tab forward, or opens a session that has none", async () => {
        backend.answers.set("read_workspace_recovery", () => recoveryPayload());
        await startIn({ windowLabel: "project:1", mode: "project", projectPath: P, projectName: "proj" });
        const focus = vi.spyOn(window, "focus").mockImplementation(() => undefined);
        expect(currentWorkspace(store.getState()).focusedTabId).toBe("b");
        backend.fire("focus-session-request", { sessionId: "a", projectPath: P });
        expect(currentWorkspace(store.getState()).focusedTabId).toBe("a");
        store.getState().addSession({ id: "c", path: P, name: "agent c", createdAt: 1, agentId: "claude", isActive: false, status: "stopped", statusRevision: 0 });
        backend.fire("focus-session-request", { session_id: "c", project_path: P });
        expect(currentWorkspace(store.getState()).focusedTabId).toBe("c");
        expect(controller.ui.getState().historyPreview).toEqual({ c: true });
        backend.fire("focus-session-request", { sessionId: "a", projectPath: "/elsewhere" });
        expect(currentWorkspace(store.getState()).focusedTabId).toBe("c");
        expect(focus).toHaveBeenCalledTimes(2);
    });

    it("side questions, the git panel's agent and side terminals start in the dock, not in a pane", async () => {
        backend.answers.set("read_workspace_recovery", () => null);
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        await controller.startSideTask({ agentId: "claude", name: "Question: why", prompt: "why?" });
        await controller.askAgent("codex", "resolve the conflicts");
        await controller.newSideTerminal();
        expect(launcher.agents.map((request) => request.presentation)).toEqual(["auxiliary", "auxiliary"]);
        expect(launcher.agents[0]!.permissions).toMatchObject({ codex: { approvalMode: "never", sandboxMode: "read-only" } });
        const dock = controller.dock.state.getState();
        expect(dock.open).toBe(true);
        expect(dock.tabs.filter((tab) => tab.projectPath === P).map((tab) => [tab.kind, tab.title])).toEqual([
            ["task", "Question: why"],
            ["task", launcher.agents[1]!.name],
            ["terminal", expect.any(String)],
        ]);
        expect(currentWorkspace(store.getState()).tabsById).toEqual({});

        // The new-session dialog opened from the dock makes a dock task; opened elsewhere, a tab.
        const request = { sessionId: "x", agentId: "claude" as const, name: "side", permissions: launcher.agents[0]!.permissions as never, titleSource: "manual" as const };
        controller.newSideTask();
        await controller.createAgentSession(request);
        openNewSessionDialog();
        await controller.createAgentSession(request);
        expect(launcher.agents.slice(2).map((entry) => entry.presentation)).toEqual(["auxiliary", "workspace"]);

        // A notification about a dock task shows it in the dock.
        controller.dock.showTaskMonitor();
        vi.spyOn(window, "focus").mockImplementation(() => undefined);
        backend.fire("focus-session-request", { sessionId: "agent-1", projectPath: P });
        expect(controller.dock.shows("agent-1")).toBe(true);
        expect(Object.keys(currentWorkspace(store.getState()).tabsById)).toEqual(["agent-4"]);
    });

    it("closing all tabs of a pane asks for an unsaved file and keeps it when the user declines", async () => {
        backend.answers.set("read_workspace_recovery", () => null);
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        controller.openFile("/work/proj/a.ts", true);
        controller.openFile("/work/proj/b.ts", true);
        store.getState().updateWorkspace(P, (ws) => updateTab(ws, "file:/work/proj/a.ts", { dirty: true }));
        const confirm = vi.fn(async () => false);
        await controller.closeAll("main", confirm);
        expect(confirm).toHaveBeenCalledTimes(1);
        expect(Object.keys(currentWorkspace(store.getState()).tabsById)).toEqual(["file:/work/proj/a.ts"]);
        confirm.mockResolvedValueOnce(true);
        await controller.closeAll("main", confirm);
        expect(currentWorkspace(store.getState())).toEqual(emptyWorkspace());
    });

    it("closes without asking when the stored choice says so, after saving the workspace", async () => {
        backend.answers.set("read_workspace_recovery", () => recoveryPayload());
        backend.answers.set("get_background_settings", () => ({ runInBackground: false, askBeforeClose: false }));
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        store.getState().updateWorkspace(P, (ws) => openTab(ws, sessionTab({ id: "a" }, 9), 9));
        backend.fire("mivora:workspace-close-requested", false);
        await vi.advanceTimersByTimeAsync(0);
        const names = backend.calls.map(([name]) => name);
        expect(names.lastIndexOf("save_workspace_recovery")).toBeLessThan(names.indexOf("complete_workspace_close"));
        expect(backend.named("complete_workspace_close")).toEqual([{ background: false }]);
    });

    it("answers the exit handshake with its nonce", async () => {
        backend.answers.set("read_workspace_recovery", () => null);
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        backend.fire("mivora:workspace-exit-prepare", "nonce-1");
        await vi.advanceTimersByTimeAsync(0);
        expect(backend.named("acknowledge_workspace_exit")).toEqual([{ nonce: "nonce-1", ready: true }]);
        expect(controller.ui.getState().closeExit).toEqual({ kind: "preparing-exit", nonce: "nonce-1" });
        backend.fire("mivora:workspace-exit-cancelled", "nonce-1");
        expect(controller.ui.getState().closeExit).toEqual({ kind: "idle" });
    });

    it("turning recovery off empties the restore queue", async () => {
        const payload = recoveryPayload();
        payload.sessions.push({ ...payload.sessions[0]!, id: "c", name: "agent c" });
        payload.workspace = openTab(payload.workspace, sessionTab({ id: "c" }, 3), 3);
        backend.answers.set("read_workspace_recovery", () => payload);
        let release!: () => void;
        launcher.hold = new Promise((resolve) => (release = resolve));
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        // Two at a time: the third waits.
        expect(launcher.relaunch.map(([id]) => id)).toEqual(["c", "a"]);
        backend.fire("workspace-restore-settings-changed", false);
        release();
        await vi.advanceTimersByTimeAsync(0);
        expect(launcher.relaunch.map(([id]) => id)).toEqual(["c", "a"]);
        expect(JSON.parse(localStorage.getItem("mivora-workspace-recovery-settings")!)).toEqual({ enabled: false });
    });
});

describe("opening a folder without a folder picker", () => {
    it("offers the typed path once the host has no picker, and asks it no more", async () => {
        const toast = vi.spyOn(showToast, "error").mockImplementation(() => undefined as never);
        backend.answers.set("plugin:dialog|open", () => Promise.reject("Folder picker is not available without a desktop"));
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        expect(await controller.chooseFolder()).toBeNull();
        expect(controller.ui.getState().pathPrompt).toBe(true);
        controller.dismissPathPrompt();
        expect(await controller.chooseFolder()).toBeNull();
        expect(controller.ui.getState().pathPrompt).toBe(true);
        expect(backend.named("plugin:dialog|open")).toHaveLength(1);
        expect(toast).not.toHaveBeenCalled();

        controller.openTypedPath("/work/other");
        expect(controller.ui.getState().pathPrompt).toBe(false);
    });

    it.each<[string, () => unknown, string | null, boolean]>([
        ["a chosen folder", () => "/work/chosen", "/work/chosen", false],
        ["a dismissed dialog", () => null, null, false],
        ["another failure", () => Promise.reject("dialog crashed"), null, true],
    ])("leaves %s to the picker", async (_name, answer, chosen, toasted) => {
        const toast = vi.spyOn(showToast, "error").mockImplementation(() => undefined as never);
        backend.answers.set("plugin:dialog|open", answer);
        await startIn({ windowLabel: "main", mode: "project", projectPath: P, projectName: "proj" });
        expect(await controller.chooseFolder()).toBe(chosen);
        expect(controller.ui.getState().pathPrompt).toBe(false);
        expect(toast).toHaveBeenCalledTimes(toasted ? 1 : 0);
    });
});

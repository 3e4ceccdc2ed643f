import { beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(async () => null) }));

import { initI18n } from "../../i18n";
import zhCN from "../../i18n/locales/zh-CN";
import { DEFAULT_AGENT_PERMISSIONS } from "../../agents/agentPermissions";
import type { SpawnPtyArgs } from "../../terminal/commands";
import { createAgentSession, createShellSession, relaunchSession, type LaunchNotice, type SessionLauncherDeps } from "./sessionLauncher";
import type { WorkspaceSession } from "./sessionTypes";
import { MemorySessionStore } from "../../testing/sessionFixtures";

beforeAll(() => {
    initI18n();
});

function harness(options: { spawn?: (args: SpawnPtyArgs) => Promise<unknown>; waitForView?: SessionLauncherDeps["waitForView"] } = {}) {
    const store = new MemorySessionStore();
    const calls: string[] = [];
    const spawned: SpawnPtyArgs[] = [];
    const notices: LaunchNotice[] = [];
    let ids = 0;
    const deps: SessionLauncherDeps = {
        store,
        permissionDefaults: () => DEFAULT_AGENT_PERMISSIONS,
        waitForView: options.waitForView ?? (async (id) => void calls.push(`wait ${id}`)),
        commands: {
            spawnPty: async (args) => {
                calls.push(`spawn ${args.sessionId}`);
                spawned.push(args);
                if (options.spawn) return options.spawn(args);
                return null;
            },
            closePty: async (id) => void calls.push(`close ${id}`),
            cleanupSessionProcess: async (id) => void calls.push(`cleanup ${id}`),
        },
        notifyError: (notice) => notices.push(notice),
        now: () => new Date(2026, 0, 2, 9, 5, 7).getTime(),
        newId: () => `id-${++ids}`,
    };
    return { store, calls, spawned, notices, deps };
}

function stored(patch: Partial<WorkspaceSession> & Pick<WorkspaceSession, "id" | "agentId">): WorkspaceSession {
    return { path: "/p", name: "S", createdAt: 1, isActive: false, status: "stopped", statusRevision: 9, ...patch };
}

describe("new agent sessions", () => {
    it.each<[string, string, string, Partial<WorkspaceSession>]>([
        ["codex", "two\nlines", "waiting", { hasPromptHistory: true, agentSessionId: null }],
        ["pi", "", "waiting", { hasPromptHistory: false, agentSessionId: "id-1" }],
        ["opencode", "go", "running", { hasPromptHistory: true, lastActivityAt: new Date(2026, 0, 2, 9, 5, 7).getTime() }],
        ["claude", "  ", "waiting", { hasPromptHistory: false }],
    ])("starts %s (prompt %j) and ends %s", async (agentId, prompt, status, expected) => {
        const { deps, store, spawned } = harness({
            spawn: async (args) => {
                // The record is in the store, starting and inactive, while the process starts.
                expect(store.get(args.sessionId)).toMatchObject({ status: "starting", isActive: false });
            },
        });
        const session = await createAgentSession(deps, { projectPath: "/p", agentId, name: "A", prompt, titleSource: "auto", presentation: "auxiliary" });
        expect(session).toMatchObject({ id: "id-1", path: "/p", agentId, status, isActive: true, titleSource: "auto", presentation: "auxiliary", ...expected });
        expect(session?.launchConfigSnapshot?.permissions).toEqual(DEFAULT_AGENT_PERMISSIONS);
        expect(spawned).toHaveLength(1);
        expect(spawned[0]).toMatchObject({ sessionId: "id-1", path: "/p", resume: false, agentId, runtimeMetadata: { label: "A", kind: "agent" } });
    });

    it("names the session after the dialog's prompt and asks for its title, unless the user named it", async () => {
        const { deps } = harness();
        const codex = await createAgentSession(deps, { projectPath: "/p", agentId: "codex", name: "Codex", prompt: "请帮我修复登录问题，然后补充测试\n细节如下", titleSource: "default" });
        expect(codex).toMatchObject({ name: "修复登录问题 然后补充测试", titleSource: "auto", temporaryTitle: "修复登录问题 然后补充测试" });
        // the prompt as typed, not as escaped for Codex's command line
        expect(codex?.titleGeneration).toMatchObject({ prompt: "请帮我修复登录问题，然后补充测试\n细节如下", status: "pending", notBefore: new Date(2026, 0, 2, 9, 6, 7).getTime() });
        const named = await createAgentSession(deps, { projectPath: "/p", agentId: "claude", name: "My name", prompt: "fix it", titleSource: "manual" });
        expect(named).toMatchObject({ name: "My name", titleSource: "manual" });
        expect(named?.titleGeneration).toBeUndefined();
    });

    it("removes the session and shows the failure when its process cannot start", async () => {
        const { deps, store, notices } = harness({ spawn: async () => Promise.reject("no pty left") });
        expect(await createAgentSession(deps, { projectPath: "/p", agentId: "codex", name: "A" })).toBeNull();
        expect(store.sessions.size).toBe(0);
        expect(notices).toEqual([{ title: zhCN.newSession.createFailed.replace("{{error}}", "no pty left") }]);
    });

    it("is ignored without a project and while another creation runs", async () => {
        let release: () => void = () => {};
        const { deps, spawned } = harness({ spawn: () => new Promise((resolve) => (release = () => resolve(null))) });
        expect(await createAgentSession(deps, { projectPath: null, agentId: "codex", name: "A" })).toBeNull();
        const first = createAgentSession(deps, { projectPath: "/p", agentId: "codex", name: "A" });
        expect(await createAgentSession(deps, { projectPath: "/p", agentId: "claude", name: "B" })).toBeNull();
        await vi.waitFor(() => expect(spawned).toHaveLength(1));
        release();
        expect(await first).not.toBeNull();
        expect(spawned.map((args) => args.agentId)).toEqual(["codex"]);
    });

    it("closes the new process again when the session was closed while it started", async () => {
        const { deps, store, calls, notices } = harness({ spawn: async (args) => void store.remove(args.sessionId) });
        expect(await createAgentSession(deps, { projectPath: "/p", agentId: "codex", name: "A" })).toBeNull();
        expect(calls).toEqual(["wait id-1", "spawn id-1", "close id-1"]);
        expect(notices).toEqual([]);
    });

    it("starts the process once the session's view is connected, and without it when the view never comes", async () => {
        // The first prompt of a shell must not reach the window before its view subscribed.
        let connect: () => void = () => {};
        const waiting = harness({ waitForView: () => new Promise((resolve) => (connect = resolve)) });
        const started = createShellSession(waiting.deps, { projectPath: "/p", shell: "powershell", menuText: "Shell" });
        await Promise.resolve();
        expect(waiting.spawned).toHaveLength(0);
        connect();
        expect(await started).toMatchObject({ status: "waiting", isActive: true });
        expect(waiting.spawned).toHaveLength(1);

        const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
        const late = harness({ waitForView: async () => Promise.reject(new Error("Terminal view did not become ready")) });
        expect(await createShellSession(late.deps, { projectPath: "/p", shell: "powershell", menuText: "Shell" })).toMatchObject({ isActive: true });
        expect(late.spawned).toHaveLength(1);
        warn.mockRestore();
    });

    it("starts nothing when the session was closed while its view connected", async () => {
        const { deps, store, calls } = harness({ waitForView: async (id) => void store.remove(id) });
        expect(await createShellSession(deps, { projectPath: "/p", shell: "powershell", menuText: "Shell" })).toBeNull();
        expect(calls).toEqual([]);
    });

    it("names a plain shell after its menu text and the time and keeps it ephemeral", async () => {
        const { deps, spawned } = harness();
        const onSessionAdded = vi.fn();
        const session = await createShellSession({ ...deps, onSessionAdded }, { projectPath: "/p", shell: "cmd", menuText: "Shell", splitNextToTabId: "t-1" });
        expect(session).toMatchObject({ name: "Shell 09:05:07", agentId: "cmd", ephemeral: true, status: "waiting", isActive: true });
        expect(onSessionAdded).toHaveBeenCalledWith(expect.objectContaining({ status: "starting" }), expect.objectContaining({ splitNextToTabId: "t-1" }));
        expect(spawned[0]).toMatchObject({ shellType: "cmd", startupCommand: "", runtimeMetadata: { label: "Shell 09:05:07", kind: "terminal" } });
    });
});

describe("relaunching sessions", () => {
    it("refuses a Qoder restart with prompt history and no conversation id, leaving the session stopped", async () => {
        const { deps, store, calls, notices } = harness();
        store.add(stored({ id: "q", agentId: "qoder", hasPromptHistory: true }));
        expect(await relaunchSession(deps, "q", "restart")).toBe(false);
        expect(calls).toEqual([]);
        expect(store.get("q")).toMatchObject({ status: "stopped", statusRevision: 9, isActive: false });
        expect(notices[0].title).toBe(zhCN.tabBar.restartSessionRestoreFailed);
    });

    it("resumes a stopped Codex session with its conversation", async () => {
        const { deps, store, calls, spawned } = harness({
            spawn: async () => expect(store.get("c")).toMatchObject({ status: "starting", statusRevision: 0 }),
        });
        store.add(stored({ id: "c", agentId: "codex", agentSessionId: "c-1", hasPromptHistory: true, exitCode: 3, workspaceRestorePending: false }));
        expect(await relaunchSession(deps, "c", "resume")).toBe(true);
        expect(calls).toEqual(["wait c", "cleanup c", "spawn c"]);
        expect(spawned[0]).toMatchObject({ resume: true, startupCommand: "codex resume c-1", shellType: "powershell", initialPrompt: null, skipPermissions: null });
        expect(store.get("c")).toMatchObject({ status: "waiting", isActive: true, exitCode: null, agentSessionId: "c-1" });
    });

    it("closes the running process first on restart and waits for the view of a restored session", async () => {
        const { deps, store, calls } = harness();
        store.add(stored({ id: "a", agentId: "claude", isActive: true, status: "running", hasPromptHistory: true, workspaceRestorePending: true }));
        expect(await relaunchSession(deps, "a", "restart")).toBe(true);
        expect(calls).toEqual(["close a", "wait a", "cleanup a", "spawn a"]);
        expect(store.get("a")).toMatchObject({ workspaceRestorePending: false, status: "waiting" });
    });

    it.each<[string, Partial<WorkspaceSession> | null, "restart" | "resume"]>([
        ["a missing session", null, "resume"],
        ["a session already starting", { status: "starting" }, "restart"],
        ["an active session resumed", { isActive: true, status: "running" }, "resume"],
    ])("refuses %s", async (_name, patch, mode) => {
        const { deps, store, calls } = harness();
        if (patch !== null) store.add(stored({ id: "x", agentId: "codex", ...patch }));
        expect(await relaunchSession(deps, "x", mode)).toBe(false);
        expect(calls).toEqual([]);
    });

    it("refuses a second relaunch of the same session while one runs", async () => {
        let release: () => void = () => {};
        const { deps, store, spawned } = harness({ waitForView: () => new Promise((resolve) => (release = resolve)) });
        store.add(stored({ id: "x", agentId: "codex" }));
        const first = relaunchSession(deps, "x", "auto");
        store.update("x", { status: "stopped" });
        expect(await relaunchSession(deps, "x", "auto")).toBe(false);
        release();
        expect(await first).toBe(true);
        expect(spawned).toHaveLength(1);
    });

    it("refuses a Codex conversation bound to another session of the project", async () => {
        const { deps, store, notices, calls } = harness();
        store.add(stored({ id: "c", agentId: "codex", agentSessionId: "conv" }));
        store.add(stored({ id: "d", agentId: "codex", agentSessionId: "conv" }));
        expect(await relaunchSession(deps, "c", "resume")).toBe(false);
        expect(notices).toEqual([{ title: zhCN.sidebar.codexSessionBindingConflict }]);
        expect(calls).toEqual([]);
    });

    it.each([
        ["resume", zhCN.sidebar.codexSessionRestoreFailedTitle],
        ["restart", zhCN.tabBar.restartSessionRestoreFailed],
    ] as const)("reports an unusable Codex conversation id on %s", async (mode, title) => {
        const { deps, store, notices } = harness();
        store.add(stored({ id: "c", agentId: "codex", agentSessionId: '"; rm -rf ~', isActive: mode === "restart" }));
        expect(await relaunchSession(deps, "c", mode)).toBe(false);
        expect(notices).toEqual([{ title, description: "missing-conversation-id" }]);
    });

    it("sets an automatic relaunch that fails to error without telling the user", async () => {
        const { deps, store, notices } = harness({ spawn: async () => Promise.reject("spawn failed") });
        store.add(stored({ id: "c", agentId: "codex" }));
        expect(await relaunchSession(deps, "c", "auto")).toBe(false);
        expect(store.get("c")).toMatchObject({ status: "error", isActive: false });
        expect(notices).toEqual([]);
    });

    it("shows the failure of a relaunch the user asked for", async () => {
        const { deps, store, notices } = harness({ spawn: async () => Promise.reject("spawn failed") });
        store.add(stored({ id: "c", agentId: "codex" }));
        expect(await relaunchSession(deps, "c", "resume")).toBe(false);
        expect(store.get("c")?.status).toBe("error");
        expect(notices).toEqual([{ title: "spawn failed" }]);
    });

    it.each<[string, (store: MemorySessionStore) => void]>([
        ["vanished", (store) => store.remove("c")],
        ["was archived", (store) => store.update("c", { archived: true })],
        ["changed agent", (store) => store.update("c", { agentId: "claude" })],
    ])("closes the new process silently when the session %s meanwhile", async (_name, change) => {
        const { deps, store, calls, notices } = harness({ spawn: async () => change(store) });
        store.add(stored({ id: "c", agentId: "codex" }));
        expect(await relaunchSession(deps, "c", "resume")).toBe(false);
        expect(calls).toEqual(["wait c", "cleanup c", "spawn c", "close c"]);
        expect(notices).toEqual([]);
        expect(store.get("c")?.status ?? "stopped").toBe("stopped");
    });

    it("drops a cancelled attempt and gives the session its previous status back", async () => {
        const abort = new AbortController();
        const { deps, store, calls } = harness({
            waitForView: async () => {
                abort.abort();
            },
        });
        store.add(stored({ id: "c", agentId: "codex", status: "completed", statusRevision: 4 }));
        expect(await relaunchSession(deps, "c", "auto", { signal: abort.signal })).toBe(false);
        expect(calls).toEqual([]);
        expect(store.get("c")).toMatchObject({ status: "completed", statusRevision: 4, isActive: false });
    });

    it("brings a restored plain shell back in its last working directory", async () => {
        const { deps, store, spawned } = harness();
        store.add(stored({ id: "sh", agentId: "powershell", ephemeral: true, workspaceRestorePending: true, lastWorkingDirectory: "/p/src" }));
        expect(await relaunchSession(deps, "sh", "auto")).toBe(true);
        expect(spawned[0]).toMatchObject({ startupCommand: "", shellType: "powershell", skipPermissions: false, resume: false, workingDirectory: "/p/src" });
    });

    it.each<[string, Partial<WorkspaceSession>, "restart" | "resume" | "auto", string | null, boolean]>([
        ["antigravity resumes the latest conversation", { agentId: "antigravity", hasPromptHistory: true }, "resume", "agy --continue", true],
        ["qoder with its id", { agentId: "qoder", hasPromptHistory: true, agentSessionId: "q-9", isActive: true }, "restart", "qoderclicn --resume q-9", true],
        ["pi names a fresh conversation after the session", { agentId: "pi" }, "auto", "pi --session-id x", false],
        ["opencode without history starts afresh", { agentId: "opencode" }, "resume", "opencode", false],
        ["claude resumes its own id", { agentId: "claude", hasPromptHistory: true, claudeSkipPermissions: true, runtimeEffort: "high" }, "resume", null, true],
    ])("%s", async (_name, patch, mode, line, resume) => {
        const { deps, store, spawned } = harness();
        store.add(stored({ id: "x", ...patch, agentId: patch.agentId ?? null }));
        expect(await relaunchSession(deps, "x", mode)).toBe(true);
        expect(spawned[0]).toMatchObject({ startupCommand: line, resume });
        if (patch.agentId === "claude") expect(spawned[0]).toMatchObject({ skipPermissions: true, claudeEffort: "high" });
        if (patch.agentId === "pi") expect(store.get("x")?.agentSessionId).toBe("x");
    });

    it("refuses an automatic relaunch of an agent whose conversation cannot be resumed", async () => {
        const { deps, store, calls, notices } = harness();
        store.add(stored({ id: "o", agentId: "opencode", hasPromptHistory: true }));
        expect(await relaunchSession(deps, "o", "auto")).toBe(false);
        expect(calls).toEqual([]);
        expect(notices).toEqual([]);
    });
});

describe("the first output of a started process", () => {
    // Output written before the window's subscription is in place reaches no view: every way of
    // starting a process waits for it, also when it is being renewed after a lost connection.
    it.each<[string, (deps: SessionLauncherDeps, store: MemorySessionStore) => Promise<unknown>]>([
        ["a new shell", (deps) => createShellSession(deps, { projectPath: "/p", shell: "powershell", menuText: "Shell" })],
        ["a new agent session", (deps) => createAgentSession(deps, { projectPath: "/p", agentId: "codex", name: "A" })],
        ["a resume the user asked for", (deps, store) => (store.add(stored({ id: "id-1", agentId: "codex", agentSessionId: "c-1" })), relaunchSession(deps, "id-1", "resume"))],
        ["a restart", (deps, store) => (store.add(stored({ id: "id-1", agentId: "powershell", isActive: true, status: "running" })), relaunchSession(deps, "id-1", "restart"))],
        ["an automatic restore", (deps, store) => (store.add(stored({ id: "id-1", agentId: "powershell", workspaceRestorePending: true })), relaunchSession(deps, "id-1", "auto"))],
    ])("waits for the view and the output subscription before %s starts", async (_name, start) => {
        const { deps, store, calls, spawned } = harness();
        let subscribed: () => void = () => {};
        deps.outputReady = () => new Promise<void>((resolve) => (subscribed = resolve));
        const started = start(deps, store);
        await new Promise((resolve) => setTimeout(resolve, 0));
        expect(calls).toContain("wait id-1");
        expect(spawned).toHaveLength(0);
        subscribed();
        await started;
        expect(spawned.map((args) => args.sessionId)).toEqual(["id-1"]);
    });

    it("relaunches on the user's request without a view that never comes, and starts without a failed subscription", async () => {
        const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
        const { deps, store, spawned } = harness({ waitForView: async () => Promise.reject(new Error("Terminal view did not become ready")) });
        deps.outputReady = async () => Promise.reject(new Error("subscription refused"));
        store.add(stored({ id: "c", agentId: "codex", agentSessionId: "c-1" }));
        expect(await relaunchSession(deps, "c", "resume")).toBe(true);
        expect(spawned).toHaveLength(1);
        expect(store.get("c")).toMatchObject({ status: "waiting", isActive: true });
        // An automatic one still gives up without its view.
        store.add(stored({ id: "r", agentId: "powershell", workspaceRestorePending: true }));
        expect(await relaunchSession(deps, "r", "auto")).toBe(false);
        expect(spawned).toHaveLength(1);
        warn.mockRestore();
    });
});

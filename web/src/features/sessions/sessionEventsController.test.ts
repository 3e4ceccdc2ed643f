import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../testing/memoryStorage";
import { createAppStore, type AppStoreApi } from "../../stores/appStore";
import { emptyWorkspace, openTab, sessionTab } from "../../workspace/workspace";
import { NotificationPermission } from "../notifications/notificationPermission";
import { focusTarget, SessionEventsController, type FocusTarget } from "./sessionEventsController";
import { currentSessions } from "./sessionsSlice";
import type { WorkspaceSession } from "./sessionTypes";

const P = "/work/repo";
const NOW = 1_700_000_000_000;

function session(id: string, patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id, path: P, name: `task ${id}`, createdAt: NOW - 60_000, agentId: "claude", isActive: true, status: "running", statusRevision: 2, statusUpdatedAt: NOW - 1000, ...patch };
}

function agentEvent(eventType: string, patch: Record<string, unknown> = {}) {
    return {
        id: `${eventType}:s:3`,
        revision: 3,
        sessionId: "s",
        projectPath: P,
        sessionName: "task s",
        eventType,
        title: "Claude Code 正在等待你的授权",
        body: "task s",
        severity: "warning",
        source: "claude_hook",
        requiresAttention: true,
        actionable: true,
        dedupeKey: `${eventType}:s:3`,
        createdAt: NOW,
        metadata: {},
        ...patch,
    };
}

interface Harness {
    store: AppStoreApi;
    controller: SessionEventsController;
    fire(event: string, payload: unknown): void;
    foreground: { value: boolean };
    sent: Array<[string, string, string, string]>;
    remote: Array<[string, unknown]>;
    sounds: string[];
    warnings: unknown[];
    focused: Array<[string, FocusTarget]>;
    sendFails: { value: string | null };
    onForeground: () => void;
}

function harness(options: { permission?: NotificationPermission; sessions?: WorkspaceSession[]; activeTab?: string | null; shownElsewhere?: (sessionId: string) => boolean } = {}): Harness {
    const store = createAppStore({ getStorage: () => new MemoryStorage() });
    const state = store.getState();
    state.setCurrentProject(P);
    state.setProjectSessions(P, options.sessions ?? [session("s"), session("other")]);
    let workspace = openTab(emptyWorkspace(), sessionTab({ id: "other" }, 1), 1);
    if (options.activeTab !== null) workspace = openTab(workspace, sessionTab({ id: options.activeTab ?? "s" }, 2), 2);
    state.setWorkspace(P, workspace);
    const handlers = new Map<string, (payload: unknown) => void>();
    const h = {
        store,
        foreground: { value: false },
        sent: [] as Array<[string, string, string, string]>,
        remote: [] as Array<[string, unknown]>,
        sounds: [] as string[],
        warnings: [] as unknown[],
        focused: [] as Array<[string, FocusTarget]>,
        sendFails: { value: null as string | null },
        onForeground: () => undefined,
        fire: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    } as Harness;
    h.controller = new SessionEventsController({
        store,
        listen: async (event, handler) => {
            handlers.set(event, handler);
            return () => handlers.delete(event);
        },
        focusSession: (request, target) => h.focused.push([request.sessionId, target]),
        shownElsewhere: options.shownElsewhere,
        now: () => NOW + 5,
        windowForeground: () => h.foreground.value,
        sendSessionNotification: async (title, body, sessionId, projectPath) => {
            if (h.sendFails.value !== null) throw h.sendFails.value;
            h.sent.push([title, body, sessionId, projectPath]);
        },
        sendRemoteNotification: async (provider, payload) => {
            h.remote.push([provider, payload]);
            throw "command not found: send_remote_notification";
        },
        permission: options.permission ?? new NotificationPermission(),
        playSound: (name) => h.sounds.push(name),
        toast: { warning: (input) => (h.warnings.push(input), "key") },
        t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
        language: () => "en-US",
        onForeground: (handler) => {
            h.onForeground = handler;
            return () => undefined;
        },
        logger: { warn: () => undefined },
    });
    h.controller.start();
    return h;
}

const sessionOf = (h: Harness, id = "s") => currentSessions(h.store.getState()).find((entry) => entry.id === id)!;
const items = (h: Harness) => h.store.getState().projectAttentionItems[P] ?? [];
const diagnostics = (h: Harness) => h.store.getState().notificationDiagnostics;

describe("the session event pipeline of a window", () => {
    let h: Harness;

    it("a permission request while the session's tab is active and the window focused is stored read, with no notice", async () => {
        h = harness();
        h.foreground.value = true;
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(h.store.getState().sessionEvents[0]).toMatchObject({ read: true, observedAtDelivery: true });
        expect(sessionOf(h).unreadCount ?? 0).toBe(0);
        expect(h.sent).toEqual([]);
        expect(h.sounds).toEqual([]);
        expect(diagnostics(h).lastDelivery).toMatchObject({ channel: "system", status: "suppressed", reason: "foreground-session" });
    });

    it("a session shown in the dock counts as in view, one merely held there does not", async () => {
        h = harness({ activeTab: "other", shownElsewhere: (id) => id === "s" });
        h.foreground.value = true;
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(h.store.getState().sessionEvents[0]).toMatchObject({ read: true, observedAtDelivery: true });
        expect(h.sent).toEqual([]);
        const hidden = harness({ activeTab: "other", shownElsewhere: () => false });
        hidden.foreground.value = true;
        await hidden.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(hidden.store.getState().sessionEvents[0]).toMatchObject({ read: false });
    });

    it("the same request with the window in the background notifies, plays the waiting sound and counts as unread", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(h.sent).toEqual([["Claude Code 正在等待你的授权", "task s · repo", "s", P]]);
        expect(h.sounds).toEqual(["query"]);
        expect(sessionOf(h).unreadCount).toBe(1);
        expect(h.store.getState().unreadCount).toBe(1);
        expect(items(h)).toMatchObject([{ kind: "permission", disposition: "open", sessionId: "s" }]);
        expect(diagnostics(h).lastDeliveryByChannel.system).toMatchObject({ status: "sent", eventType: "permission_request" });
    });

    it("stores an event delivered twice once, and says so", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(h.store.getState().sessionEvents).toHaveLength(1);
        expect(h.sent).toHaveLength(1);
        expect(sessionOf(h).unreadCount).toBe(1);
        expect(diagnostics(h).lastEventDecision).toMatchObject({ outcome: "duplicate", eventId: "permission_request:s:3" });
    });

    it("refuses an event older than the session's last status as stale", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("waiting_input", { id: "old", dedupeKey: null, revision: 1 }));
        expect(h.store.getState().sessionEvents).toEqual([]);
        expect(diagnostics(h).lastEventDecision!.outcome).toBe("stale");
        expect(h.sent).toEqual([]);
    });

    it("a 5 s completion under a 10 000 ms threshold plays nothing and shows nothing, but is unread when the session is not in view", async () => {
        h = harness({ activeTab: "other" });
        h.store.getState().applySettings({ notificationThresholdMs: 10_000 });
        await h.controller.handleSessionEvent(agentEvent("assistant_complete", { title: "Claude Code 已完成本轮响应", metadata: { durationMs: 5000, durationSec: 5 } }));
        expect(h.sounds).toEqual([]);
        expect(h.sent).toEqual([]);
        expect(sessionOf(h).unreadCount).toBe(1);
        expect(diagnostics(h).lastDelivery).toMatchObject({ reason: "below-duration-threshold" });
    });

    it("archiving a session resolves its open item", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        const state = h.store.getState();
        const archived = { ...sessionOf(h), archived: true, isActive: false, status: "stopped" };
        h.store.setState({
            projectSessions: { ...state.projectSessions, [P]: currentSessions(state).filter((entry) => entry.id !== "s") },
            projectArchivedSessions: { [P]: [archived] },
        });
        expect(items(h)).toMatchObject([{ sessionId: "s", disposition: "resolved", resolutionReason: "session-archived" }]);
    });

    it("a refused permission suppresses the notification once asked and warns", async () => {
        const request = vi.fn(async () => "denied" as const);
        h = harness({ permission: new NotificationPermission({ current: async () => "default", request }) });
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        await h.controller.handleSessionEvent(agentEvent("waiting_input", { id: "w", dedupeKey: null, createdAt: NOW + 1 }));
        expect(request).toHaveBeenCalledTimes(1);
        expect(h.sent).toEqual([]);
        expect(h.sounds).toEqual(["query", "query"]);
        expect(diagnostics(h).lastDelivery).toMatchObject({ status: "suppressed", reason: "permission-denied" });
        expect(h.warnings).toEqual([
            { key: "notification-permission-denied", title: "settings.general.permissionDeniedWarning" },
            { key: "notification-permission-denied", title: "settings.general.permissionDeniedWarning" },
        ]);
    });

    it("a failed notification is recorded as failed and warns; the event stays", async () => {
        h = harness();
        h.sendFails.value = "desktop notifications are unavailable";
        await h.controller.handleSessionEvent(agentEvent("process_error", { title: "Claude Code 会话发生错误" }));
        expect(diagnostics(h).lastDeliveryByChannel.system).toMatchObject({ status: "failed", error: "desktop notifications are unavailable" });
        expect(h.warnings).toEqual([{ key: "notification-send-failed", title: 'settings.general.notificationSendFailed {"error":"desktop notifications are unavailable"}' }]);
        expect(h.store.getState().sessionEvents).toHaveLength(1);
        expect(h.sounds).toEqual(["fault"]);
    });

    it("sends to an enabled remote channel even in the foreground, and records a failure of the command", async () => {
        h = harness();
        h.foreground.value = true;
        const channels = h.store.getState().remoteNotifications;
        h.store.getState().applySettings({ remoteNotifications: { ...channels, feishu: { ...channels.feishu, enabled: true } } });
        await h.controller.handleSessionEvent(agentEvent("permission_request"));
        expect(h.remote).toEqual([["feishu", expect.objectContaining({ eventType: "permission", title: "settings.notifications.feishu.card.permission" })]]);
        expect(diagnostics(h).lastDeliveryByChannel.feishu).toMatchObject({ status: "failed", error: "command not found: send_remote_notification" });
        expect(diagnostics(h).lastDeliveryByChannel.system).toMatchObject({ reason: "foreground-session" });
    });

    it.each([
        ["another project's event for a session it does not have", { sessionId: "ghost", projectPath: "/elsewhere" }],
        ["an event of a bottom-runner session", {}],
        ["a payload that is not an event", { id: 5 }],
    ])("ignores %s", async (name, patch) => {
        h = harness({ sessions: [session("s", name.includes("bottom-runner") ? { presentation: "bottom-runner" } : {})] });
        await h.controller.handleSessionEvent(agentEvent("permission_request", patch));
        expect(h.store.getState().sessionEvents).toEqual([]);
        expect(h.sent).toEqual([]);
    });

    it("keeps an event of this project for a session it does not have, touching no session", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("permission_request", { sessionId: "ghost" }));
        expect(h.store.getState().sessionEvents).toHaveLength(1);
        expect(currentSessions(h.store.getState()).map((entry) => entry.unreadCount ?? 0)).toEqual([0, 0]);
    });

    it("reads snake_case payloads and shows markup in titles as text", async () => {
        h = harness();
        await h.controller.handleSessionEvent({ id: "x", session_id: "s", project_path: P, event_type: "waiting_input", title: "<b>wait</b>\u001b[2J", requires_attention: true, created_at: NOW, revision: 3 });
        expect(h.sent[0]![0]).toBe("<b>wait</b>");
    });

    it("a process exit needs no notice", async () => {
        h = harness();
        await h.controller.handleSessionEvent(agentEvent("process_exit", { revision: null, source: "runtime" }));
        expect(sessionOf(h).status).toBe("stopped");
        expect(h.sent).toEqual([]);
        expect(diagnostics(h).lastDelivery).toBeNull();
    });
});

describe("plain shells' finished commands", () => {
    const command = (durationMs: number, exitCode: number | null) => ({
        id: `terminal-command:sh:${durationMs}`,
        revision: null,
        sessionId: "sh",
        projectPath: P,
        sessionName: "bash 10:00:00",
        eventType: "terminal_command_complete",
        title: "",
        body: "",
        severity: "success",
        source: "terminal",
        requiresAttention: true,
        actionable: true,
        metadata: { commandId: 1, durationMs, exitCode },
    });
    const shells = () => [session("sh", { agentId: "powershell", status: "waiting" }), session("other")];

    it("a short command is suppressed before it is stored", async () => {
        const h = harness({ sessions: shells(), activeTab: "other" });
        await h.controller.handleSessionEvent(command(2000, 0));
        expect(h.store.getState().sessionEvents).toEqual([]);
        expect(diagnostics(h).lastDelivery).toMatchObject({ status: "suppressed", reason: "below-duration-threshold" });
    });

    it("a long command in a background window plays its sound and notifies with the texts; the status stays", async () => {
        const h = harness({ sessions: shells(), activeTab: "other" });
        await h.controller.handleSessionEvent(command(45_000, 1));
        expect(h.sounds).toEqual(["fault"]);
        expect(h.sent).toEqual([
            [
                'settings.notifications.terminalCompletion.failureTitle {"session":"task sh","duration":"45s","exitCode":1}',
                'settings.notifications.terminalCompletion.failureBody {"session":"task sh","duration":"45s","exitCode":1}',
                "sh",
                P,
            ],
        ]);
        expect(sessionOf(h, "sh")).toMatchObject({ status: "waiting", unreadCount: 1 });
    });

    it("a long command with the window in front plays its sound only", async () => {
        const h = harness({ sessions: shells(), activeTab: "other" });
        h.foreground.value = true;
        await h.controller.handleSessionEvent(command(45_000, 0));
        expect(h.sounds).toEqual(["resolve"]);
        expect(h.sent).toEqual([]);
        expect(diagnostics(h).lastDelivery).toMatchObject({ reason: "foreground-window" });
    });
});

describe("the other events of a window", () => {
    it("agent-status moves the session and keeps the agent's diagnostic", () => {
        const h = harness();
        h.fire("agent-status", { eventId: "e", revision: 3, sessionId: "s", agent: "claude", state: "waiting", eventType: "permission_request", createdAt: NOW, agentSessionId: "conv" });
        expect(sessionOf(h)).toMatchObject({ status: "waiting", statusRevision: 3, lastEventType: "permission_request", agentSessionId: "conv" });
        h.fire("agent-status", { eventId: "e", revision: 3, sessionId: "s", agent: "claude", state: "running", createdAt: NOW });
        expect(sessionOf(h).status).toBe("waiting");
        expect(h.store.getState().notificationDiagnostics.agentStatus.claude).toMatchObject({ outcome: "stale-revision" });
    });

    it("session-usage-update sets the context usage and the model, and ignores an older one", () => {
        const h = harness();
        h.fire("session-usage-update", { session_id: "s", used_tokens: 5000, context_window: 200000, usage_ratio: 0.025, model: "Opus 4", usage_source: "statusline", updated_at: NOW });
        expect(sessionOf(h)).toMatchObject({ runtimeModel: "Opus 4", contextUsage: { usedTokens: 5000, totalTokens: 200000, ratio: 0.025, model: "Opus 4", usageSource: "statusline", contextWindowSource: null, updatedAt: NOW } });
        h.fire("session-usage-update", { sessionId: "s", usedTokens: 1, updatedAt: NOW - 1 });
        expect(sessionOf(h).contextUsage!.usedTokens).toBe(5000);
    });

    it.each([
        ["a tab in a pane", { sessionId: "s", projectPath: P }, [["s", { kind: "pane-tab", paneId: "main" }]]],
        ["a session without a tab, in snake_case", { session_id: "closed", project_path: P }, [["closed", { kind: "open" }]]],
        ["another project's session", { sessionId: "s", projectPath: "/elsewhere" }, []],
        ["an unknown session", { sessionId: "ghost" }, []],
    ])("focus-session-request lands on %s", (_name, payload, expected) => {
        const h = harness({ sessions: [session("s"), session("other"), session("closed", { isActive: false })] });
        h.fire("focus-session-request", payload);
        expect(h.focused).toEqual(expected);
    });

    it("agent-hook-configuration-failed records the diagnostic and warns in the session's window only", () => {
        const h = harness();
        h.fire("agent-hook-configuration-failed", { sessionId: "ghost", agentId: "codex", error: "read-only" });
        expect(h.warnings).toEqual([]);
        h.fire("agent-hook-configuration-failed", { sessionId: "s", agentId: "codex", error: "read-only" });
        expect(h.warnings).toEqual([{ key: "agent-hook-install-codex", title: 'settings.hooks.sessionInstallFailed {"agent":"Codex","error":"read-only"}', duration: 10 }]);
        expect(h.store.getState().notificationDiagnostics.agentStatus.codex).toMatchObject({ outcome: "hook-install-failed", error: "read-only" });
    });

    it("coming to the front marks the focused session seen: its events read and its completion resolved", async () => {
        const h = harness();
        h.store.getState().applySettings({ notificationThresholdMs: 0 });
        await h.controller.handleSessionEvent(agentEvent("assistant_complete", { metadata: { durationMs: 20_000 } }));
        expect(sessionOf(h).unreadCount).toBe(1);
        h.foreground.value = true;
        h.onForeground();
        expect(sessionOf(h).unreadCount).toBe(0);
        expect(h.store.getState().unreadCount).toBe(0);
        expect(items(h)).toMatchObject([{ disposition: "resolved", resolutionReason: "session-opened" }]);
    });
});

describe("where a focus request lands", () => {
    const workspace = openTab(emptyWorkspace(), sessionTab({ id: "tab" }, 1), 1);
    it.each([
        ["a bottom-runner session", session("x", { presentation: "bottom-runner" }), { kind: "runner" }],
        ["a dock session", session("x", { presentation: "auxiliary" }), { kind: "dock" }],
        ["a session with a tab in a pane", session("tab"), { kind: "pane-tab", paneId: "main" }],
        ["a session without a tab", session("x"), { kind: "open" }],
    ])("%s", (_name, s, expected) => {
        expect(focusTarget([s], workspace, s.id)).toEqual(expected);
    });

    it("nowhere for a session the window does not have", () => {
        expect(focusTarget([session("x")], workspace, "ghost")).toBeNull();
    });
});

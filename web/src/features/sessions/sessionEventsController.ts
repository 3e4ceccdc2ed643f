// The window's side of agent sessions: it listens to "agent-status", "session-event",
// "session-usage-update", "focus-session-request" and "agent-hook-configuration-failed", applies
// them to the store through the pure models beside it (agentStatus, sessionEventPipeline,
// attentionItems, notificationDecisions) and carries out their decisions: sounds, desktop
// notifications, remote channel messages and warnings. It also keeps the project's attention items
// rebuilt whenever its sessions or events change.
import { agentProfileOf } from "../../agents/agentProfiles";
import { errorText } from "../../core/errorText";
import type { ListenFunction } from "../../core/ownedListeners";
import { OwnedListeners } from "../../core/ownedListeners";
import { isRecord } from "../../core/values";
import { i18next, withFallbackTexts, type Translate } from "../../i18n";
import type { AppState, AppStoreApi } from "../../stores/appStore";
import type { ShowToast } from "../../toast/showToast";
import type { Workspace } from "../../workspace/workspace";
import { currentWorkspace } from "../../workspace/workspaceSlice";
import { sendRemoteNotification, sendSessionNotification } from "../notifications/commands";
import { NotificationPermission } from "../notifications/notificationPermission";
import type { SoundName } from "../settings/settingsTypes";
import { AGENT_STATUS_EVENT, applyAgentStatus } from "./agentStatus";
import { rebuildAttentionItems, type AttentionItem } from "./attentionItems";
import { count, nonEmptyText, number, text } from "./eventPayload";
import {
    agentEventPlan,
    agentNotificationBody,
    delivery,
    remotePlans,
    terminalCompletionNotice,
    terminalCompletionPlan,
    type NotificationChannel,
    type NotificationSettings,
    type SuppressionReason,
    type SystemPlan,
} from "./notificationDecisions";
import { deliveredEvent, parseSessionEvent, pushSessionEvent, SESSION_EVENT, TERMINAL_COMMAND_COMPLETE, type SessionEventRecord } from "./sessionEventPipeline";
import { currentSessions } from "./sessionsSlice";
import type { WorkspaceSession } from "./sessionTypes";

export const SESSION_USAGE_UPDATE = "session-usage-update";
export const FOCUS_SESSION_REQUEST = "focus-session-request";
export const AGENT_HOOK_CONFIGURATION_FAILED = "agent-hook-configuration-failed";
export const HOOK_WARNING_SECONDS = 10;

export const sessionEventTexts = withFallbackTexts({
    "settings.general.permissionDeniedWarning": "通知权限被拒绝，无法显示桌面通知。",
    "settings.general.notificationSendFailed": "发送通知失败：{{error}}",
    "settings.hooks.sessionInstallFailed": "{{agent}} 状态钩子安装失败：{{error}}",
    "settings.notifications.terminalCompletion.defaultSession": "终端",
    "settings.notifications.terminalCompletion.successTitle": "命令已完成",
    "settings.notifications.terminalCompletion.successBody": "{{session}} 中的命令已完成，用时 {{duration}}",
    "settings.notifications.terminalCompletion.unknownTitle": "命令已结束",
    "settings.notifications.terminalCompletion.unknownBody": "{{session}} 中的命令已结束，用时 {{duration}}",
    "settings.notifications.terminalCompletion.failureTitle": "命令执行失败",
    "settings.notifications.terminalCompletion.failureBody": "{{session}} 中的命令以退出码 {{exitCode}} 结束，用时 {{duration}}",
    "settings.notifications.feishu.card.completed": "任务已完成",
    "settings.notifications.feishu.card.permission": "等待授权",
    "settings.notifications.feishu.card.waiting": "等待操作",
    "settings.notifications.feishu.card.error": "任务出错",
    "settings.notifications.feishu.card.fields.project": "项目",
    "settings.notifications.feishu.card.fields.task": "任务",
    "settings.notifications.feishu.card.fields.agent": "智能体",
    "settings.notifications.feishu.card.fields.duration": "耗时",
    "settings.notifications.feishu.card.fields.occurredAt": "时间",
});

/** The session is the active tab of some pane, or the active session (a session shown in the dock
 * is in view too: see `SessionEventsDeps.shownElsewhere`). */
export function sessionInView(workspace: Workspace, sessionId: string): boolean {
    if (workspace.focusedTabId === sessionId) return true;
    return Object.values(workspace.panesById).some((pane) => pane.activeTabId === sessionId && workspace.tabsById[sessionId]?.kind === "session");
}

export interface FocusRequest {
    sessionId: string;
    projectPath: string | null;
}

export function parseFocusRequest(payload: unknown): FocusRequest | null {
    if (!isRecord(payload)) return null;
    const sessionId = nonEmptyText(payload, "sessionId");
    return sessionId === null ? null : { sessionId, projectPath: text(payload, "projectPath") };
}

/** Where a focus request lands: the runner's tab, the dock, a tab already in a pane, or the session
 * opened as a notification click opens it. Null for a session this window does not have. */
export type FocusTarget = { kind: "runner" } | { kind: "dock" } | { kind: "pane-tab"; paneId: string } | { kind: "open" };

export function focusTarget(sessions: readonly WorkspaceSession[], workspace: Workspace, sessionId: string): FocusTarget | null {
    const session = sessions.find((entry) => entry.id === sessionId);
    if (session === undefined) return null;
    if (session.presentation === "bottom-runner") return { kind: "runner" };
    if (session.presentation === "auxiliary") return { kind: "dock" };
    const pane = Object.values(workspace.panesById).find((entry) => entry.tabIds.includes(sessionId));
    if (pane !== undefined && workspace.tabsById[sessionId]?.kind === "session") return { kind: "pane-tab", paneId: pane.id };
    return { kind: "open" };
}

export interface SessionEventsDeps {
    store: AppStoreApi;
    listen: ListenFunction;
    /** Lands a focus request on the session (the main window knows its panes). */
    focusSession(request: FocusRequest, target: FocusTarget): void;
    /** The session is shown outside the panes (the dock's shown tab). */
    shownElsewhere?: (sessionId: string) => boolean;
    now?: () => number;
    /** The window is visible and focused. */
    windowForeground?: () => boolean;
    sendSessionNotification?: typeof sendSessionNotification;
    sendRemoteNotification?: typeof sendRemoteNotification;
    permission?: NotificationPermission;
    playSound?: (name: SoundName) => void;
    toast: Pick<ShowToast, "warning">;
    t?: Translate;
    language?: () => string;
    /** Calls `handler` whenever the window may have come to the front. */
    onForeground?: (handler: () => void) => () => void;
    logger?: Pick<Console, "warn">;
}

function documentForeground(): boolean {
    return typeof document !== "undefined" && document.visibilityState === "visible" && document.hasFocus();
}

function windowFocusEvents(handler: () => void): () => void {
    if (typeof window === "undefined") return () => undefined;
    window.addEventListener("focus", handler);
    document.addEventListener("visibilitychange", handler);
    return () => {
        window.removeEventListener("focus", handler);
        document.removeEventListener("visibilitychange", handler);
    };
}

function notificationSettings(state: AppState): NotificationSettings {
    return state;
}

export class SessionEventsController {
    private readonly events: OwnedListeners;
    private readonly disposers: Array<() => void> = [];
    private readonly now: () => number;
    private readonly foreground: () => boolean;
    private readonly t: Translate;
    private readonly permission: NotificationPermission;
    private readonly logger: Pick<Console, "warn">;
    private started = false;

    constructor(private readonly deps: SessionEventsDeps) {
        this.events = new OwnedListeners(deps.listen);
        this.now = deps.now ?? (() => Date.now());
        this.foreground = deps.windowForeground ?? documentForeground;
        this.t = deps.t ?? sessionEventTexts;
        this.permission = deps.permission ?? new NotificationPermission();
        this.logger = deps.logger ?? console;
    }

    start(): void {
        if (this.started) return;
        this.started = true;
        const { events, store } = this;
        void events.listen(AGENT_STATUS_EVENT, (payload) => this.handleAgentStatus(payload));
        void events.listen(SESSION_EVENT, (payload) => void this.handleSessionEvent(payload));
        void events.listen(SESSION_USAGE_UPDATE, (payload) => this.handleUsageUpdate(payload));
        void events.listen(FOCUS_SESSION_REQUEST, (payload) => this.handleFocusRequest(payload));
        void events.listen(AGENT_HOOK_CONFIGURATION_FAILED, (payload) => this.handleHookConfigurationFailed(payload));
        this.disposers.push(
            store.subscribe((state, before) => {
                const path = state.currentProjectPath;
                if (path === null) return;
                if (
                    path !== before.currentProjectPath ||
                    state.sessionEvents !== before.sessionEvents ||
                    state.projectSessions[path] !== before.projectSessions[path] ||
                    state.projectArchivedSessions[path] !== before.projectArchivedSessions[path]
                ) {
                    this.rebuildAttention();
                }
                if (state.projectSessions[path] !== before.projectSessions[path] || path !== before.currentProjectPath) this.countWindowUnread();
            }),
            (this.deps.onForeground ?? windowFocusEvents)(() => this.markFocusedSessionSeen()),
        );
        this.rebuildAttention();
    }

    dispose(): void {
        this.events.dispose();
        for (const dispose of this.disposers.splice(0)) dispose();
    }

    private get store(): AppStoreApi {
        return this.deps.store;
    }

    /** The current project's attention items, rebuilt from its sessions and the window's events. */
    rebuildAttention(): void {
        const state = this.store.getState();
        const path = state.currentProjectPath;
        if (path === null) return;
        const sessions = [...(state.projectSessions[path] ?? []), ...(state.projectArchivedSessions[path] ?? [])];
        const previous = state.projectAttentionItems[path] ?? [];
        const items = rebuildAttentionItems(path, sessions, state.sessionEvents, previous, this.now());
        if (!sameItems(previous, items)) state.setProjectAttentionItems(path, items);
    }

    /** The window's unread count: its project's sessions' unread attention events. */
    private countWindowUnread(): void {
        const state = this.store.getState();
        const total = currentSessions(state).reduce((sum, session) => sum + (session.unreadCount ?? 0), 0);
        if (state.unreadCount !== total) state.setUnreadCount(total);
    }

    /** The window came to the front: the session the user now sees counts as seen. */
    markFocusedSessionSeen(): void {
        if (!this.foreground()) return;
        const state = this.store.getState();
        const workspace = currentWorkspace(state);
        const focused = workspace.focusedTabId === null ? undefined : workspace.tabsById[workspace.focusedTabId];
        if (focused?.kind === "session") state.markSessionSeen(focused.resourceId, this.now());
    }

    handleAgentStatus(payload: unknown): void {
        const state = this.store.getState();
        const { change, diagnostic } = applyAgentStatus(currentSessions(state), payload, this.now());
        if (diagnostic.agentId !== "") state.recordAgentStatusDiagnostic(diagnostic);
        if (change !== null) state.updateSession(change.sessionId, change.patch);
    }

    handleUsageUpdate(payload: unknown): void {
        if (!isRecord(payload)) return;
        const sessionId = nonEmptyText(payload, "sessionId");
        if (sessionId === null) return;
        const session = currentSessions(this.store.getState()).find((entry) => entry.id === sessionId);
        if (session === undefined) return;
        const updatedAt = number(payload, "updatedAt") ?? this.now();
        if (session.contextUsage != null && session.contextUsage.updatedAt > updatedAt) return;
        const model = nonEmptyText(payload, "model");
        const patch: Partial<WorkspaceSession> = {
            contextUsage: {
                usedTokens: count(payload, "usedTokens"),
                totalTokens: count(payload, "contextWindow"),
                ratio: number(payload, "usageRatio"),
                model,
                usageSource: nonEmptyText(payload, "usageSource"),
                contextWindowSource: nonEmptyText(payload, "contextWindowSource"),
                updatedAt,
            },
        };
        if (model !== null) patch.runtimeModel = model;
        this.store.getState().updateSession(sessionId, patch);
    }

    handleFocusRequest(payload: unknown): void {
        const request = parseFocusRequest(payload);
        if (request === null) return;
        const state = this.store.getState();
        if (request.projectPath !== null && state.currentProjectPath !== null && request.projectPath !== state.currentProjectPath) return;
        const target = focusTarget(currentSessions(state), currentWorkspace(state), request.sessionId);
        if (target !== null) this.deps.focusSession(request, target);
    }

    handleHookConfigurationFailed(payload: unknown): void {
        if (!isRecord(payload)) return;
        const agentId = nonEmptyText(payload, "agentId");
        if (agentId === null) return;
        const error = text(payload, "error") ?? "";
        const state = this.store.getState();
        state.recordAgentStatusDiagnostic({ agentId, sessionId: nonEmptyText(payload, "sessionId"), outcome: "hook-install-failed", state: null, eventType: null, revision: null, error, at: this.now() });
        // Every window hears it; the window of the session warns (any window when none is named).
        const sessionId = nonEmptyText(payload, "sessionId");
        if (sessionId !== null && !currentSessions(state).some((entry) => entry.id === sessionId)) return;
        this.deps.toast.warning({
            key: `agent-hook-install-${agentId}`,
            title: this.t("settings.hooks.sessionInstallFailed", { agent: agentProfileOf(agentId)?.displayName ?? agentId, error }),
            duration: HOOK_WARNING_SECONDS,
        });
    }

    /** The session event pipeline; resolves when its notices have been sent or refused. */
    async handleSessionEvent(payload: unknown): Promise<void> {
        const now = this.now();
        const incoming = parseSessionEvent(payload, now);
        if (incoming === null) return;
        const state = this.store.getState();
        const projectPath = state.currentProjectPath;
        const sessions = currentSessions(state);
        const session = sessions.find((entry) => entry.id === incoming.sessionId);
        if (session?.presentation === "bottom-runner") return;
        if (session === undefined && (projectPath === null || incoming.projectPath !== projectPath)) return;

        let event = incoming;
        if (incoming.eventType === TERMINAL_COMMAND_COMPLETE) {
            const notice = terminalCompletionNotice({ ...incoming, sessionName: session?.name ?? incoming.sessionName }, notificationSettings(state), this.t);
            if ("suppressed" in notice) {
                state.recordNotificationDelivery(delivery("system", incoming, "suppressed", now, notice.suppressed));
                return;
            }
            event = { ...incoming, title: notice.title, body: notice.body };
        }

        const foregroundWindow = this.foreground();
        const observed = foregroundWindow && (sessionInView(currentWorkspace(state), event.sessionId) || this.deps.shownElsewhere?.(event.sessionId) === true);
        const delivered = deliveredEvent(event, observed);
        const pushed = pushSessionEvent(state.sessionEvents, sessions, delivered);
        state.recordEventDecision({ eventId: delivered.id, eventType: delivered.eventType, sessionId: delivered.sessionId, outcome: pushed.outcome, updatedAt: now });
        if (pushed.outcome !== "accepted") return;
        this.store.setState((current) => {
            const patch: Partial<AppState> = { sessionEvents: pushed.events };
            if (projectPath !== null && current.projectSessions[projectPath] === sessions) {
                patch.projectSessions = { ...current.projectSessions, [projectPath]: pushed.sessions };
            }
            return patch;
        });

        if (!delivered.requiresAttention || delivered.eventType === "process_exit") return;
        const settings = notificationSettings(this.store.getState());
        const view = { observed, foregroundWindow };
        const sessionName = session?.name ?? delivered.sessionName;
        const target = delivered.projectPath !== "" ? delivered.projectPath : (projectPath ?? "");
        const remote = this.sendRemote(delivered, settings, sessionName, session?.agentId ?? null);
        if (delivered.eventType === TERMINAL_COMMAND_COMPLETE) {
            await this.notifySystem(delivered, terminalCompletionPlan(delivered, settings, view), delivered.title, delivered.body, target, false);
        } else {
            await this.notifySystem(delivered, agentEventPlan(delivered, settings, view), delivered.title, agentNotificationBody(sessionName, target), target, true);
        }
        await remote;
    }

    private record(channel: NotificationChannel, event: SessionEventRecord, status: "sent" | "suppressed" | "failed", reason: SuppressionReason | null = null, error: string | null = null): void {
        this.store.getState().recordNotificationDelivery(delivery(channel, event, status, this.now(), reason, error));
    }

    private async notifySystem(event: SessionEventRecord, plan: SystemPlan, title: string, body: string, projectPath: string, warn: boolean): Promise<void> {
        if (plan.kind === "suppress") {
            this.record("system", event, "suppressed", plan.reason);
            return;
        }
        if (plan.sound !== null) {
            try {
                this.deps.playSound?.(plan.sound);
            } catch (error) {
                this.logger.warn("Could not play the notification sound:", error);
            }
        }
        if (plan.suppressAfterSound !== null) {
            this.record("system", event, "suppressed", plan.suppressAfterSound);
            return;
        }
        if (!(await this.permission.allowed())) {
            this.record("system", event, "suppressed", "permission-denied");
            if (warn) this.deps.toast.warning({ key: "notification-permission-denied", title: this.t("settings.general.permissionDeniedWarning") });
            return;
        }
        const send = this.deps.sendSessionNotification ?? sendSessionNotification;
        try {
            await send(title, body, event.sessionId, projectPath);
            this.record("system", event, "sent");
        } catch (error) {
            const message = errorText(error);
            this.logger.warn("Could not send the session notification:", message);
            this.record("system", event, "failed", null, message);
            if (warn) this.deps.toast.warning({ key: "notification-send-failed", title: this.t("settings.general.notificationSendFailed", { error: message }) });
        }
    }

    private async sendRemote(event: SessionEventRecord, settings: NotificationSettings, sessionName: string, agentId: string | null): Promise<void> {
        const language = this.deps.language?.() ?? i18next.language ?? "zh-CN";
        const plans = remotePlans(event, settings, { sessionName, agentId, language, t: this.t });
        const send = this.deps.sendRemoteNotification ?? sendRemoteNotification;
        await Promise.all(
            plans.map(async (plan) => {
                if (plan.kind === "suppress") {
                    this.record(plan.channel, event, "suppressed", plan.reason);
                    return;
                }
                try {
                    await send(plan.channel, plan.payload);
                    this.record(plan.channel, event, "sent");
                } catch (error) {
                    const message = errorText(error);
                    this.logger.warn(`Could not send the ${plan.channel} notification:`, message);
                    this.record(plan.channel, event, "failed", null, message);
                }
            }),
        );
    }
}

function sameItems(a: readonly AttentionItem[], b: readonly AttentionItem[]): boolean {
    return a.length === b.length && JSON.stringify(a) === JSON.stringify(b);
}

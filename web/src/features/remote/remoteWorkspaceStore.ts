// `RemoteWorkspaceStore`: all of the remote workspace's state and its operations. The views
// only read it and call these operations.
//
// Invariants kept here:
// - An asynchronous answer is applied only while the host's connection generation it started
//   under is current (raised by a connect, a disconnect, a removal and a dropped connection), so a
//   late answer never undoes a newer state; host list loads check the list generation alike.
// - One host list load, one refresh per host and one launch per host run at a time; callers share
//   the running promise.
// - `activeTab` is null (the host overview) or one of `openTabs`.
// - A failed launch keeps its request id, so retrying the same launch finds the session the helper
//   may already have made instead of starting a second one.
import { createStore, type StoreApi } from "zustand/vanilla";
import { localStorageOrNull, parseJson, readItem, writeItem, type StorageLike } from "../../storage/browserStorage";
import { STORAGE_KEYS } from "../../storage/storageKeys";
import { remoteCommands, type RemoteCommands } from "./remoteCommands";
import {
    CONNECTING_STATES,
    EMPTY_DRAFT,
    POLLED_STATES,
    RECONNECT_DELAYS_MS,
    closeTab,
    errorText,
    draftFromHost,
    findTab,
    hostFromDraft,
    isTransportFailure,
    mapRemoteError,
    mergeListed,
    mergeSnapshot,
    persistedHost,
    readPersisted,
    reconnectStep,
    validateHostDraft,
    type HostDraft,
    type RemoteAgentId,
    type RemoteConnectionInfo,
    type RemoteHost,
    type RemoteInspection,
    type RemoteReadResult,
    type RemoteSessionSnapshot,
    type RemoteTab,
    type ReconnectSchedule,
} from "./remoteModel";

export interface PendingStop {
    hostId: string;
    session: RemoteSessionSnapshot;
    action?: "forget";
}

export interface PendingServerAction {
    hostId: string;
    action: "stop" | "uninstall";
}

export interface RemoteWorkspaceState {
    visible: boolean;
    initialized: boolean;
    loading: boolean;
    hosts: RemoteHost[];
    selectedHostId: string | null;
    connections: Record<string, RemoteConnectionInfo>;
    inspections: Record<string, RemoteInspection>;
    sessionsByHost: Record<string, readonly RemoteSessionSnapshot[]>;
    selectedSessionByHost: Record<string, string>;
    openTabs: RemoteTab[];
    activeTab: RemoteTab | null;
    hostsCollapsed: boolean;
    sessionsCollapsed: boolean;
    newSessionModalOpen: boolean;
    errors: Record<string, string | null>;
    /** The failure's own text, per slot, when it was mapped to a different one (shown folded). */
    errorDetails: Record<string, string>;
    pendingActions: Record<string, boolean>;
    reconnectAttempts: Record<string, number>;
    editorOpen: boolean;
    hostDraft: HostDraft;
    cwd: string;
    agentId: RemoteAgentId;
    pendingStop: PendingStop | null;
    pendingServerAction: PendingServerAction | null;
}

export interface RemoteWorkspaceOptions {
    commands?: RemoteCommands;
    storage?: () => StorageLike | null;
    now?: () => number;
    newId?: () => string;
}

export type RemoteStoreApi = StoreApi<RemoteWorkspaceState>;

export function initialRemoteState(): RemoteWorkspaceState {
    return {
        visible: false, initialized: false, loading: false, hosts: [], selectedHostId: null, connections: {}, inspections: {},
        sessionsByHost: {}, selectedSessionByHost: {}, openTabs: [], activeTab: null, hostsCollapsed: false,
        sessionsCollapsed: false, newSessionModalOpen: false, errors: {}, errorDetails: {}, pendingActions: {}, reconnectAttempts: {},
        editorOpen: false, hostDraft: { ...EMPTY_DRAFT }, cwd: "~", agentId: "codex", pendingStop: null, pendingServerAction: null,
    };
}

const INSPECT_MAX_AGE_MS = 60_000;

export class RemoteWorkspace {
    readonly store: RemoteStoreApi;
    private readonly commands: RemoteCommands;
    private readonly storage: () => StorageLike | null;
    private readonly now: () => number;
    private readonly newId: () => string;
    private readonly generations = new Map<string, number>();
    private listGeneration = 0;
    private listLoad: Promise<void> | null = null;
    private readonly refreshes = new Map<string, Promise<void>>();
    private readonly inspectedAt = new Map<string, number>();
    private readonly launches = new Map<string, { key: string; requestId: string; promise: Promise<RemoteSessionSnapshot> | null }>();
    private readonly userDisconnected = new Set<string>();
    private readonly schedules = new Map<string, ReconnectSchedule>();
    private lastStored: string | null = null;

    constructor(options: RemoteWorkspaceOptions = {}) {
        this.commands = options.commands ?? remoteCommands;
        this.storage = options.storage ?? localStorageOrNull;
        this.now = options.now ?? Date.now;
        this.newId = options.newId ?? (() => crypto.randomUUID());
        const stored = readItem(this.storage(), STORAGE_KEYS.remoteHosts);
        this.lastStored = stored;
        const persisted = readPersisted(parseJson(stored));
        this.store = createStore<RemoteWorkspaceState>()(() => ({ ...initialRemoteState(), hosts: persisted.hosts, selectedHostId: persisted.selectedHostId }));
        this.store.subscribe((state, previous) => {
            if (state.hosts !== previous.hosts || state.selectedHostId !== previous.selectedHostId) this.persist(state);
        });
    }

    get state(): RemoteWorkspaceState {
        return this.store.getState();
    }

    private set(partial: Partial<RemoteWorkspaceState> | ((state: RemoteWorkspaceState) => Partial<RemoteWorkspaceState>)): void {
        this.store.setState(partial);
    }

    private persist(state: RemoteWorkspaceState): void {
        const text = JSON.stringify({ hosts: state.hosts.map(persistedHost), selectedHostId: state.selectedHostId });
        if (text === this.lastStored) return;
        this.lastStored = text;
        try {
            writeItem(this.storage(), STORAGE_KEYS.remoteHosts, text);
        } catch {
            // storage full or refused: the list comes back from the back end anyway
        }
    }

    generation(hostId: string): number {
        return this.generations.get(hostId) ?? 0;
    }

    private raise(hostId: string): number {
        const next = this.generation(hostId) + 1;
        this.generations.set(hostId, next);
        return next;
    }

    private setPending(key: string, on: boolean): void {
        this.set((state) => {
            const pendingActions = { ...state.pendingActions };
            if (on) pendingActions[key] = true;
            else delete pendingActions[key];
            return { pendingActions };
        });
    }

    private report(slot: string, error: unknown): string {
        const original = errorText(error);
        const text = mapRemoteError(error);
        this.setError(slot, text);
        if (text !== original && !original.startsWith("remote.errors.")) this.set((state) => ({ errorDetails: { ...state.errorDetails, [slot]: original } }));
        return text;
    }

    private setConnection(hostId: string, info: RemoteConnectionInfo): void {
        this.set((state) => ({ connections: { ...state.connections, [hostId]: info } }));
    }

    private placeholder(hostId: string, state: RemoteConnectionInfo["state"], error: string | null = null): RemoteConnectionInfo {
        return { hostId, state, error, authOutput: "", authRevision: 0 };
    }

    connectionState(hostId: string): RemoteConnectionInfo["state"] {
        return this.state.connections[hostId]?.state ?? "disconnected";
    }

    isConnected(hostId: string): boolean {
        return this.connectionState(hostId) === "connected";
    }

    private requireConnected(hostId: string): void {
        if (!this.isConnected(hostId)) throw new Error("remote.errors.connectionRequired");
    }

    private setAttempt(hostId: string, attempt: number): void {
        this.set((state) => ({ reconnectAttempts: { ...state.reconnectAttempts, [hostId]: attempt } }));
    }

    private clearSchedule(hostId: string): void {
        this.schedules.delete(hostId);
        if ((this.state.reconnectAttempts[hostId] ?? 0) !== 0) this.setAttempt(hostId, 0);
    }

    /** True while an automatic reconnection of the host is planned. */
    reconnectScheduled(hostId: string): boolean {
        return this.schedules.has(hostId);
    }

    // ---- synchronous state changes -------------------------------------------------------------

    setVisible(visible: boolean): void {
        const was = this.state.visible;
        this.set({ visible });
        if (visible && !was) void this.loadHosts().catch(() => undefined);
    }

    setSelectedHost(hostId: string | null): void {
        this.set((state) => {
            const tabs = hostId === null ? [] : state.openTabs.filter((tab) => tab.hostId === hostId);
            let activeTab: RemoteTab | null = null;
            if (hostId !== null && state.connections[hostId]?.state === "connected" && tabs.length > 0) {
                const selected = state.selectedSessionByHost[hostId];
                activeTab = tabs.find((tab) => tab.sessionId === selected) ?? tabs[tabs.length - 1];
            }
            return { selectedHostId: hostId, pendingStop: null, pendingServerAction: null, activeTab };
        });
    }

    setSelectedSession(hostId: string, sessionId: string): void {
        this.openRemoteTab(hostId, sessionId);
    }

    openRemoteTab(hostId: string, sessionId: string): void {
        this.set((state) => {
            const wanted = { hostId, sessionId };
            const existing = findTab(state.openTabs, wanted);
            const openTabs = existing === undefined ? [...state.openTabs, wanted] : state.openTabs;
            return {
                selectedHostId: hostId,
                selectedSessionByHost: { ...state.selectedSessionByHost, [hostId]: sessionId },
                openTabs,
                activeTab: existing ?? wanted,
            };
        });
    }

    closeRemoteTab(hostId: string, sessionId: string): void {
        this.set((state) => closeTab(state.openTabs, state.activeTab, { hostId, sessionId }));
    }

    private closeTabsWhere(keep: (tab: RemoteTab) => boolean): void {
        for (const tab of this.state.openTabs.filter((candidate) => !keep(candidate))) this.closeRemoteTab(tab.hostId, tab.sessionId);
    }

    openHostOverview(hostId?: string): void {
        this.set((state) => ({ selectedHostId: hostId ?? state.selectedHostId, activeTab: null, pendingStop: null, pendingServerAction: null }));
    }

    toggleHostsCollapsed(): void {
        this.set((state) => ({ hostsCollapsed: !state.hostsCollapsed }));
    }

    toggleSessionsCollapsed(): void {
        this.set((state) => ({ sessionsCollapsed: !state.sessionsCollapsed }));
    }

    setNewSessionModalOpen(open: boolean): void {
        this.set({ newSessionModalOpen: open });
    }

    setHostEditor(host: RemoteHost | null | false): void {
        if (host === false) this.set({ editorOpen: false });
        else this.set({ editorOpen: true, hostDraft: draftFromHost(host), errors: { ...this.state.errors, editor: null } });
    }

    setHostDraft(partial: Partial<HostDraft>): void {
        this.set((state) => ({ hostDraft: { ...state.hostDraft, ...partial } }));
    }

    setLaunchDirectory(cwd: string): void {
        this.set({ cwd });
    }

    setLaunchAgent(agentId: RemoteAgentId): void {
        this.set({ agentId });
    }

    setPendingStop(pending: PendingStop | null): void {
        this.set((state) => ({ pendingStop: pending, errors: pending === null ? state.errors : { ...state.errors, [pending.hostId]: null } }));
    }

    setPendingServerAction(pending: PendingServerAction | null): void {
        this.set((state) => ({ pendingServerAction: pending, errors: pending === null ? state.errors : { ...state.errors, [pending.hostId]: null } }));
    }

    setError(slot: string, text: string | null): void {
        this.set((state) => {
            const errorDetails = { ...state.errorDetails };
            delete errorDetails[slot];
            return { errors: { ...state.errors, [slot]: text }, errorDetails };
        });
    }

    setSessionSnapshot(hostId: string, snapshot: RemoteSessionSnapshot): void {
        this.set((state) => {
            const list = state.sessionsByHost[hostId] ?? [];
            const merged = mergeSnapshot(list, snapshot);
            return merged === list ? {} : { sessionsByHost: { ...state.sessionsByHost, [hostId]: merged } };
        });
    }

    session(hostId: string, sessionId: string): RemoteSessionSnapshot | undefined {
        return this.state.sessionsByHost[hostId]?.find((session) => session.id === sessionId);
    }

    // ---- host list ------------------------------------------------------------------------------

    loadHosts(): Promise<void> {
        if (this.listLoad !== null) return this.listLoad;
        const started = this.listGeneration;
        this.set((state) => ({ loading: true, errors: { ...state.errors, global: null } }));
        const load = (async () => {
            try {
                const listing = await this.commands.listHosts();
                if (this.listGeneration !== started) return;
                this.set((state) => {
                    const listed = new Set(listing.hosts.map((host) => host.id));
                    const kept = state.hosts.filter((host) => !listed.has(host.id) && POLLED_STATES.has(state.connections[host.id]?.state ?? "disconnected"));
                    const hosts = [...listing.hosts, ...kept];
                    const selectedHostId = hosts.some((host) => host.id === state.selectedHostId) ? state.selectedHostId : (hosts[0]?.id ?? null);
                    return { hosts, initialized: true, selectedHostId };
                });
                if (listing.discoveryError) this.report("global", listing.discoveryError);
            } catch (error) {
                this.report("global", error);
                throw error;
            } finally {
                this.set({ loading: false });
                this.listLoad = null;
            }
        })();
        this.listLoad = load;
        return load;
    }

    async saveHost(): Promise<void> {
        if (this.state.pendingActions.save) return;
        this.setError("editor", null);
        const invalid = validateHostDraft(this.state.hostDraft);
        if (invalid !== null) {
            this.setError("editor", invalid);
            return;
        }
        const record = hostFromDraft(this.state.hostDraft, this.state.hosts, this.newId);
        this.setPending("save", true);
        try {
            const saved = await this.commands.saveHost(record);
            this.listGeneration += 1;
            this.set((state) => {
                const index = state.hosts.findIndex((host) => host.id === saved.id);
                const hosts = index < 0 ? [...state.hosts, saved] : state.hosts.map((host, i) => (i === index ? saved : host));
                return { hosts, initialized: true, selectedHostId: saved.id, editorOpen: false };
            });
        } catch (error) {
            this.report("editor", error);
        } finally {
            this.setPending("save", false);
        }
    }

    async removeHost(hostId: string): Promise<void> {
        this.setError(hostId, null);
        const host = this.state.hosts.find((candidate) => candidate.id === hostId);
        if (host?.sshConfigFile !== undefined) {
            this.setError(hostId, "remote.errors.sshConfigReadOnly");
            return;
        }
        const state = this.connectionState(hostId);
        if (state === "connected" || CONNECTING_STATES.has(state)) {
            this.setError(hostId, "remote.errors.disconnectBeforeRemove");
            return;
        }
        const key = `${hostId}:delete`;
        if (this.state.pendingActions[key]) return;
        this.setPending(key, true);
        try {
            await this.commands.deleteHost(hostId);
            this.userDisconnected.add(hostId);
            this.clearSchedule(hostId);
            this.raise(hostId);
            this.listGeneration += 1;
            this.closeTabsWhere((tab) => tab.hostId !== hostId);
            this.set((current) => {
                const hosts = current.hosts.filter((candidate) => candidate.id !== hostId);
                const selectedHostId = current.selectedHostId === hostId ? (hosts[0]?.id ?? null) : current.selectedHostId;
                return { hosts, selectedHostId, initialized: true };
            });
        } catch (error) {
            this.report(hostId, error);
        } finally {
            this.setPending(key, false);
        }
    }

    // ---- connections ----------------------------------------------------------------------------

    async connectHost(hostId: string, automatic = false): Promise<void> {
        const state = this.connectionState(hostId);
        if (CONNECTING_STATES.has(state) || this.state.pendingActions[`${hostId}:connect`] || this.state.pendingActions[`${hostId}:disconnect`]) return;
        const host = this.state.hosts.find((candidate) => candidate.id === hostId);
        if (host === undefined) {
            this.setError(hostId, "remote.errors.hostMissing");
            return;
        }
        if (!automatic) {
            this.clearSchedule(hostId);
            this.userDisconnected.delete(hostId);
        }
        const generation = this.raise(hostId);
        this.setError(hostId, null);
        this.setConnection(hostId, this.placeholder(hostId, "connecting"));
        this.setPending(`${hostId}:connect`, true);
        try {
            const info = await this.commands.connect(host);
            if (this.generation(hostId) !== generation) return;
            this.setConnection(hostId, info);
            if (info.state === "connected") {
                this.clearSchedule(hostId);
                await this.refreshHost(hostId).catch((error) => this.report(hostId, error));
            }
        } catch (error) {
            if (this.generation(hostId) !== generation) return;
            const text = this.report(hostId, error);
            this.setConnection(hostId, this.placeholder(hostId, "error", text));
        } finally {
            this.setPending(`${hostId}:connect`, false);
        }
    }

    async disconnectHost(hostId: string): Promise<void> {
        this.userDisconnected.add(hostId);
        this.clearSchedule(hostId);
        this.raise(hostId);
        const previous = this.state.connections[hostId];
        this.setConnection(hostId, { ...(previous ?? this.placeholder(hostId, "disconnected")), state: "disconnected", error: null });
        this.setPending(`${hostId}:disconnect`, true);
        try {
            await this.commands.disconnect(hostId);
        } catch (error) {
            this.report(hostId, error);
        } finally {
            this.setPending(`${hostId}:disconnect`, false);
        }
    }

    refreshHost(hostId: string, forceInspect = true): Promise<void> {
        const running = this.refreshes.get(hostId);
        if (running !== undefined) return running;
        const refresh = (async () => {
            this.requireConnected(hostId);
            const generation = this.generation(hostId);
            const stored = this.state.inspections[hostId];
            const age = this.now() - (this.inspectedAt.get(hostId) ?? -Infinity);
            const inspect = forceInspect || stored === undefined || age > INSPECT_MAX_AGE_MS;
            const [inspection, listed] = await Promise.all([
                inspect ? this.commands.request<RemoteInspection>(hostId, "inspect", {}) : Promise.resolve(stored),
                this.commands.request<RemoteSessionSnapshot[]>(hostId, "sessions.list", {}),
            ]);
            if (this.generation(hostId) !== generation || !this.isConnected(hostId)) return;
            if (inspect) this.inspectedAt.set(hostId, this.now());
            const listedIds = new Set(listed.map((session) => session.id));
            this.set((state) => {
                const sessions = mergeListed(state.sessionsByHost[hostId] ?? [], listed);
                const selected = state.selectedSessionByHost[hostId];
                const keep = selected !== undefined && listedIds.has(selected) ? selected : (sessions[sessions.length - 1]?.id ?? "");
                return {
                    inspections: { ...state.inspections, [hostId]: inspection },
                    sessionsByHost: { ...state.sessionsByHost, [hostId]: sessions },
                    selectedSessionByHost: { ...state.selectedSessionByHost, [hostId]: keep },
                };
            });
            this.closeTabsWhere((tab) => tab.hostId !== hostId || listedIds.has(tab.sessionId));
        })().finally(() => this.refreshes.delete(hostId));
        this.refreshes.set(hostId, refresh);
        return refresh;
    }

    // ---- sessions -------------------------------------------------------------------------------

    createSession(hostId: string, agentId?: RemoteAgentId, cwd?: string): Promise<RemoteSessionSnapshot> {
        const run = async (): Promise<RemoteSessionSnapshot> => {
            this.requireConnected(hostId);
            const agent = agentId ?? this.state.agentId;
            const directory = cwd !== undefined ? cwd.trim() || "~" : agent === "shell" ? "~" : this.state.cwd.trim() || "~";
            const key = JSON.stringify({ agentId: agent, cwd: directory });
            const inFlight = this.launches.get(hostId);
            if (inFlight?.promise) return inFlight.promise;
            const record = inFlight !== undefined && inFlight.key === key ? inFlight : { key, requestId: this.newId(), promise: null };
            this.launches.set(hostId, record);
            const generation = this.generation(hostId);
            const pendingKey = `${hostId}:launch`;
            this.setPending(pendingKey, true);
            const promise = (async () => {
                try {
                    const snapshot = await this.commands.request<RemoteSessionSnapshot>(hostId, "sessions.create", {
                        requestId: record.requestId, agentId: agent, cwd: directory, rows: 32, cols: 100,
                    });
                    if (this.generation(hostId) === generation) {
                        this.setSessionSnapshot(hostId, snapshot);
                        this.setSelectedSession(hostId, snapshot.id);
                        this.setNewSessionModalOpen(false);
                    }
                    this.launches.delete(hostId);
                    return snapshot;
                } finally {
                    record.promise = null;
                    this.setPending(pendingKey, false);
                }
            })();
            record.promise = promise;
            return promise;
        };
        const inFlight = this.launches.get(hostId)?.promise;
        if (inFlight) return inFlight;
        return run().catch((error) => {
            this.report(hostId, error);
            throw error;
        });
    }

    async stopSession(hostId: string, session: RemoteSessionSnapshot): Promise<void> {
        await this.hostAction(hostId, "stop", async () => {
            const snapshot = await this.commands.request<RemoteSessionSnapshot>(hostId, "sessions.stop", { sessionId: session.id, instanceId: session.instanceId });
            this.setSessionSnapshot(hostId, snapshot);
            this.set({ pendingStop: null });
        });
    }

    async forgetSession(hostId: string, session: RemoteSessionSnapshot): Promise<void> {
        await this.hostAction(hostId, "forget", async () => {
            const current = this.session(hostId, session.id) ?? session;
            if (current.processState !== "exited") throw new Error("remote.errors.stopBeforeForget");
            await this.commands.request<boolean>(hostId, "sessions.forget", { sessionId: session.id, instanceId: session.instanceId });
            this.set((state) => {
                const sessions = (state.sessionsByHost[hostId] ?? []).filter((candidate) => candidate.id !== session.id);
                const selected = state.selectedSessionByHost[hostId] === session.id ? (sessions[sessions.length - 1]?.id ?? "") : state.selectedSessionByHost[hostId];
                return {
                    sessionsByHost: { ...state.sessionsByHost, [hostId]: sessions },
                    selectedSessionByHost: { ...state.selectedSessionByHost, [hostId]: selected ?? "" },
                    pendingStop: null,
                };
            });
            this.closeRemoteTab(hostId, session.id);
            await this.refreshHost(hostId, false).catch((error) => this.report(hostId, error));
        });
    }

    async manageServer(hostId: string, action: "stop" | "uninstall"): Promise<void> {
        await this.hostAction(hostId, "server", async () => {
            this.userDisconnected.add(hostId);
            this.clearSchedule(hostId);
            try {
                await this.commands.request<boolean>(hostId, `server.${action}`, {});
            } catch (error) {
                if (this.isConnected(hostId)) this.userDisconnected.delete(hostId);
                throw error;
            }
            await this.disconnectHost(hostId);
            this.set({ pendingServerAction: null });
        });
    }

    /** Runs a host action with its pending flag, its error slot cleared first and written on failure. */
    private async hostAction(hostId: string, name: string, body: () => Promise<void>): Promise<void> {
        const key = `${hostId}:${name}`;
        if (this.state.pendingActions[key]) return;
        this.setError(hostId, null);
        this.setPending(key, true);
        try {
            this.requireConnected(hostId);
            await body();
        } catch (error) {
            this.report(hostId, error);
            throw error;
        } finally {
            this.setPending(key, false);
        }
    }

    /** Sends typed input; `typedAt` is the host's generation when it was typed, so input from before
     * a reconnection is never delivered to the new connection. */
    async writeSession(hostId: string, session: RemoteSessionSnapshot, data: string, typedAt = this.generation(hostId)): Promise<void> {
        if (this.generation(hostId) !== typedAt) throw new Error("remote.errors.inputDiscarded");
        const stored = this.session(hostId, session.id);
        if (!this.isConnected(hostId) || stored === undefined || stored.processState !== "running" || stored.instanceId !== session.instanceId) {
            throw new Error("remote.errors.connectionRequired");
        }
        await this.commands.request(hostId, "sessions.write", { sessionId: session.id, instanceId: session.instanceId, data });
    }

    async resizeSession(hostId: string, session: RemoteSessionSnapshot, rows: number, cols: number): Promise<void> {
        this.requireConnected(hostId);
        const snapshot = await this.commands.request<RemoteSessionSnapshot>(hostId, "sessions.resize", { sessionId: session.id, instanceId: session.instanceId, rows, cols });
        this.setSessionSnapshot(hostId, snapshot);
    }

    async readSession(hostId: string, session: RemoteSessionSnapshot, cursor: number): Promise<RemoteReadResult> {
        this.requireConnected(hostId);
        const generation = this.generation(hostId);
        const result = await this.commands.request<RemoteReadResult>(hostId, "sessions.read", { sessionId: session.id, instanceId: session.instanceId, cursor, maxBytes: 65536 });
        const stored = this.session(hostId, session.id);
        if (this.generation(hostId) === generation && result.sessionId === session.id && result.instanceId === session.instanceId && (stored === undefined || stored.instanceId === result.instanceId)) {
            this.setSessionSnapshot(hostId, result.session);
        }
        return result;
    }

    sendAuthInput(hostId: string, data: string, typedAt = this.generation(hostId)): Promise<void> {
        if (this.generation(hostId) !== typedAt) return Promise.reject(new Error("remote.errors.inputDiscarded"));
        return this.commands.authInput(hostId, data);
    }

    // ---- connection poll ------------------------------------------------------------------------

    /** One poll round: every live or starting connection, then (while shown) the reconnection step. */
    async pollOnce(): Promise<void> {
        const hosts = Object.values(this.state.connections).filter((info) => POLLED_STATES.has(info.state)).map((info) => info.hostId);
        await Promise.all(hosts.map((hostId) => this.pollHost(hostId)));
        if (this.state.visible) this.reconnectRound();
    }

    private async pollHost(hostId: string): Promise<void> {
        const generation = this.generation(hostId);
        try {
            const info = await this.commands.getConnection(hostId);
            if (this.generation(hostId) !== generation) return;
            const was = this.connectionState(hostId);
            if (was === "connected" && info.state !== "connected") {
                this.raise(hostId);
                if (!this.userDisconnected.has(hostId) && isTransportFailure(info)) {
                    this.schedules.set(hostId, { attempts: 0, nextAt: this.now() + RECONNECT_DELAYS_MS[0] });
                    this.setAttempt(hostId, 1);
                }
            }
            this.setConnection(hostId, info);
            if (info.state === "connected") {
                this.clearSchedule(hostId);
                await this.refreshHost(hostId, false);
            }
        } catch (error) {
            if (this.generation(hostId) === generation) this.report(hostId, error);
        }
    }

    private reconnectRound(): void {
        const now = this.now();
        for (const [hostId, schedule] of [...this.schedules]) {
            const decision = reconnectStep(schedule, {
                userDisconnected: this.userDisconnected.has(hostId),
                listed: this.state.hosts.some((host) => host.id === hostId),
                info: this.state.connections[hostId],
            }, now);
            if (decision.kind === "clear") this.clearSchedule(hostId);
            else if (decision.kind === "wait") {
                this.schedules.set(hostId, decision.schedule);
                this.setAttempt(hostId, decision.shownAttempt);
            } else if (decision.kind === "attempt") {
                this.schedules.set(hostId, decision.schedule);
                this.setAttempt(hostId, decision.shownAttempt);
                void this.connectHost(hostId, true).catch(() => undefined);
            }
        }
    }

    /** Polls until the returned function is called; a round starts 1,200 ms after the last ended. */
    startPoll(schedule: (run: () => void, ms: number) => unknown = setTimeout, cancel: (handle: unknown) => void = (h) => clearTimeout(h as ReturnType<typeof setTimeout>)): () => void {
        let stopped = false;
        let handle: unknown = null;
        const round = () => {
            void this.pollOnce().finally(() => {
                if (!stopped) handle = schedule(round, 1_200);
            });
        };
        handle = schedule(round, 1_200);
        return () => {
            stopped = true;
            cancel(handle);
        };
    }
}

let shared: RemoteWorkspace | null = null;

/** The window's one remote workspace. */
export function remoteWorkspace(): RemoteWorkspace {
    shared ??= new RemoteWorkspace();
    return shared;
}

// The remote workspace's pure rules: host records and their validation, error texts, tabs, session
// snapshots, output reads and the reconnection schedule. No I/O here; the store applies them.

export interface RemoteHost {
    id: string;
    name: string;
    target: string;
    port?: number;
    identityFile?: string;
    sshConfigFile?: string;
}

export type RemoteConnectionState = "disconnected" | "connecting" | "authenticating" | "deploying" | "connected" | "error";

export interface RemoteServerInfo {
    port: number;
    version: number;
    pid: number;
    root: string;
    protocol: number;
}

export interface RemoteConnectionInfo {
    hostId: string;
    state: RemoteConnectionState;
    error?: string | null;
    authOutput: string;
    authRevision: number;
    server?: RemoteServerInfo;
}

export type RemoteAgentId = "codex" | "claude" | "shell";

export interface RemoteSessionSnapshot {
    id: string;
    instanceId: string;
    agentId: RemoteAgentId;
    cwd: string;
    title: string;
    pid: number;
    processState: "running" | "exited";
    taskState: string;
    revision: number;
    createdAt: number;
    exitCode: number | null;
    hookObserved: boolean;
    outputStart: number;
    outputEnd: number;
    rows: number;
    cols: number;
}

export interface RemoteAgentInspection {
    id: "codex" | "claude";
    installed: boolean;
    executable: string | null;
    version: string | null;
    authStatus: "authenticated" | "unauthenticated" | "unknown";
    hookStatus: "configured" | "pending";
}

export interface RemoteInspection {
    agents: RemoteAgentInspection[];
    pythonVersion: string;
    helperVersion: number;
}

export interface RemoteReadResult {
    sessionId: string;
    instanceId: string;
    offset: number;
    nextOffset: number;
    data: string;
    truncated: boolean;
    session: RemoteSessionSnapshot;
}

export interface RemoteTab {
    hostId: string;
    sessionId: string;
}

export interface HostDraft {
    id: string;
    name: string;
    target: string;
    port: string;
    identityFile: string;
}

export const EMPTY_DRAFT: HostDraft = { id: "", name: "", target: "", port: "", identityFile: "" };

export const CONNECTING_STATES: ReadonlySet<RemoteConnectionState> = new Set(["connecting", "authenticating", "deploying"]);
export const POLLED_STATES: ReadonlySet<RemoteConnectionState> = new Set(["connected", "connecting", "authenticating", "deploying"]);

export const RECONNECT_DELAYS_MS = [1_000, 3_000, 8_000] as const;
export const MAX_RECONNECT_ATTEMPTS = RECONNECT_DELAYS_MS.length;

/** The first failing rule of the editor's fields, as an error key, or null. */
export function validateHostDraft(draft: HostDraft): string | null {
    if (draft.name.trim() === "") return "remote.errors.nameRequired";
    const target = draft.target.trim();
    if (target === "" || target.startsWith("-") || /[\s\0]/.test(target)) return "remote.errors.targetInvalid";
    const port = draft.port.trim();
    if (port !== "" && (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535)) return "remote.errors.portInvalid";
    if (/[\r\n\0]/.test(draft.identityFile)) return "remote.errors.identityInvalid";
    return null;
}

/** The record saved from a valid draft. `hosts` lets a draft that names a configuration-file
 * host's target take that host's id, so saving it overrides the discovered entry. */
export function hostFromDraft(draft: HostDraft, hosts: readonly RemoteHost[], newId: () => string): RemoteHost {
    const target = draft.target.trim();
    const id = draft.id || hosts.find((host) => host.sshConfigFile !== undefined && host.target.trim() === target)?.id || newId();
    const host: RemoteHost = { id, name: draft.name.trim(), target };
    if (draft.port.trim() !== "") host.port = Number(draft.port.trim());
    if (draft.identityFile.trim() !== "") host.identityFile = draft.identityFile.trim();
    return host;
}

export function draftFromHost(host: RemoteHost | null): HostDraft {
    if (host === null) return { ...EMPTY_DRAFT };
    return { id: host.id, name: host.name, target: host.target, port: host.port === undefined ? "" : String(host.port), identityFile: host.identityFile ?? "" };
}

const CODE_KEYS: Record<string, string> = {
    remote_ssh_config_read_failed: "sshConfigReadFailed",
    remote_ssh_config_home_unavailable: "sshConfigReadFailed",
    remote_ssh_config_read_only: "sshConfigReadOnly",
    remote_python_required: "pythonRequired",
    remote_python_version: "pythonVersion",
    remote_linux_required: "linuxRequired",
    remote_not_connected: "connectionRequired",
    remote_ssh_disconnected: "sshDisconnected",
    remote_ssh_closed_before_ready: "sshClosed",
    remote_connect_timeout: "connectTimeout",
    remote_transport_failed: "transportFailed",
    remote_ssh_forwarding_failed: "transportFailed",
    remote_response_failed: "transportFailed",
    remote_proxy_failed: "transportFailed",
    remote_helper_handshake_failed: "protocolMismatch",
    remote_invalid_server_descriptor: "protocolMismatch",
    remote_invalid_response: "protocolMismatch",
    remote_ssh_start_failed: "sshStartFailed",
    remote_auth_terminal_failed: "sshStartFailed",
    remote_auth_input_failed: "authInputFailed",
    remote_auth_not_active: "authNotActive",
    remote_auth_input_too_large: "inputTooLarge",
    remote_deployment_failed: "deploymentFailed",
    remote_upload_interrupted: "deploymentFailed",
    remote_upload_failed: "deploymentFailed",
    remote_upload_too_large: "deploymentFailed",
    remote_helper_start_failed: "helperStartFailed",
    remote_upload_checksum: "checksumFailed",
    remote_unsafe_install_directory: "unsafeInstallDirectory",
    remote_local_port_failed: "localPortFailed",
    remote_invalid_ssh_target: "targetInvalid",
    remote_invalid_ssh_port: "portInvalid",
    remote_invalid_host_name: "nameRequired",
    remote_invalid_identity_file: "identityInvalid",
};

const SERVICE_MESSAGES: Record<string, string> = {
    "working directory is not a directory": "remote.errors.directoryInvalid",
    "server has running sessions; stop them explicitly first": "remote.errors.serverHasSessions",
    "stop the session before removing it": "remote.errors.stopBeforeForget",
};

export function errorText(error: unknown): string {
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    return String(error);
}

/** The slot text of a failure: a "remote_…" code becomes its key, three service messages too;
 * any other text stays. */
export function mapRemoteError(error: unknown): string {
    const text = errorText(error);
    const code = /^remote_[a-z_]+/.exec(text)?.[0];
    if (code !== undefined) return `remote.errors.${CODE_KEYS[code] ?? "connectionFailed"}`;
    return SERVICE_MESSAGES[text] ?? text;
}

export function isTransportFailure(info: RemoteConnectionInfo | undefined): boolean {
    if (info === undefined || (info.state !== "disconnected" && info.state !== "error")) return false;
    const error = info.error ?? "";
    return ["remote_transport_failed", "remote_ssh_disconnected", "remote.errors.transportFailed", "remote.errors.sshDisconnected"].some((code) => error.includes(code));
}

const sameTab = (a: RemoteTab, b: RemoteTab) => a.hostId === b.hostId && a.sessionId === b.sessionId;

/** Tabs and the active tab after closing `closed`: the first remaining tab of the same host, else
 * the one now at the closed tab's index (or the last), else the overview (null). */
export function closeTab(tabs: readonly RemoteTab[], active: RemoteTab | null, closed: RemoteTab): { openTabs: RemoteTab[]; activeTab: RemoteTab | null } {
    const index = tabs.findIndex((tab) => sameTab(tab, closed));
    if (index < 0) return { openTabs: [...tabs], activeTab: active };
    const openTabs = tabs.filter((_, i) => i !== index);
    if (active === null || !sameTab(active, closed)) return { openTabs, activeTab: active };
    const next = openTabs.find((tab) => tab.hostId === closed.hostId) ?? openTabs[Math.min(index, openTabs.length - 1)] ?? null;
    return { openTabs, activeTab: next };
}

export function findTab(tabs: readonly RemoteTab[], tab: RemoteTab): RemoteTab | undefined {
    return tabs.find((candidate) => sameTab(candidate, tab));
}

function sameSnapshot(a: RemoteSessionSnapshot, b: RemoteSessionSnapshot): boolean {
    const keys = Object.keys(b) as (keyof RemoteSessionSnapshot)[];
    return keys.length === Object.keys(a).length && keys.every((key) => a[key] === b[key]);
}

/** The host's session list with `snapshot` applied; the same array when nothing changes. An older
 * revision of the same instance never replaces a newer one. */
export function mergeSnapshot(list: readonly RemoteSessionSnapshot[], snapshot: RemoteSessionSnapshot): readonly RemoteSessionSnapshot[] {
    const index = list.findIndex((session) => session.id === snapshot.id);
    if (index < 0) return [...list, snapshot];
    const stored = list[index];
    if (stored.instanceId === snapshot.instanceId && stored.revision > snapshot.revision) return list;
    if (sameSnapshot(stored, snapshot)) return list;
    return list.map((session, i) => (i === index ? snapshot : session));
}

/** A listed session set, keeping a stored snapshot of the same instance with a higher revision. */
export function mergeListed(stored: readonly RemoteSessionSnapshot[], listed: readonly RemoteSessionSnapshot[]): RemoteSessionSnapshot[] {
    return listed.map((session) => {
        const known = stored.find((candidate) => candidate.id === session.id);
        return known !== undefined && known.instanceId === session.instanceId && known.revision > session.revision ? known : session;
    });
}

export type ReadVerdict = "ignore" | "reset" | "append";

/** How a terminal treats a read answer for the cursor it asked with. */
export function classifyRead(result: RemoteReadResult, expected: { sessionId: string; instanceId: string; cursor: number }): ReadVerdict {
    if (result.sessionId !== expected.sessionId || result.instanceId !== expected.instanceId) return "ignore";
    if (!Number.isSafeInteger(result.offset) || !Number.isSafeInteger(result.nextOffset)) return "ignore";
    if (result.nextOffset < result.offset || result.offset < 0) return "ignore";
    if (result.truncated || result.offset > expected.cursor) return "reset";
    if (result.offset === expected.cursor) return "append";
    return "ignore";
}

export interface ReconnectSchedule {
    attempts: number;
    nextAt: number;
}

export type ReconnectDecision =
    | { kind: "clear" }
    | { kind: "leave" }
    | { kind: "wait"; schedule: ReconnectSchedule; shownAttempt: number }
    | { kind: "attempt"; schedule: ReconnectSchedule; shownAttempt: number };

/** One host's reconnection step at `now`. */
export function reconnectStep(
    schedule: ReconnectSchedule,
    context: { userDisconnected: boolean; listed: boolean; info: RemoteConnectionInfo | undefined },
    now: number,
): ReconnectDecision {
    const { info } = context;
    if (context.userDisconnected || !context.listed || info === undefined) return { kind: "clear" };
    if (info.state === "connected") return { kind: "clear" };
    if (CONNECTING_STATES.has(info.state)) return { kind: "leave" };
    if (!isTransportFailure(info)) return { kind: "clear" };
    if (schedule.nextAt === Infinity) {
        if (schedule.attempts >= MAX_RECONNECT_ATTEMPTS) return { kind: "clear" };
        const next = { attempts: schedule.attempts, nextAt: now + RECONNECT_DELAYS_MS[schedule.attempts] };
        return { kind: "wait", schedule: next, shownAttempt: schedule.attempts + 1 };
    }
    if (now >= schedule.nextAt) {
        return { kind: "attempt", schedule: { attempts: schedule.attempts + 1, nextAt: Infinity }, shownAttempt: schedule.attempts + 1 };
    }
    return { kind: "wait", schedule, shownAttempt: schedule.attempts + 1 };
}

/** The stored {hosts, selectedHostId}, keeping only well-formed hosts. */
export function readPersisted(value: unknown): { hosts: RemoteHost[]; selectedHostId: string | null } {
    const empty = { hosts: [], selectedHostId: null };
    if (value === null || typeof value !== "object") return empty;
    const record = value as { hosts?: unknown; selectedHostId?: unknown };
    const hosts: RemoteHost[] = [];
    for (const item of Array.isArray(record.hosts) ? record.hosts : []) {
        if (item === null || typeof item !== "object") continue;
        const h = item as Record<string, unknown>;
        if (typeof h.id !== "string" || typeof h.name !== "string" || typeof h.target !== "string") continue;
        if (h.port !== undefined && !(Number.isInteger(h.port) && (h.port as number) >= 1 && (h.port as number) <= 65535)) continue;
        if (h.identityFile !== undefined && typeof h.identityFile !== "string") continue;
        if (h.sshConfigFile !== undefined && typeof h.sshConfigFile !== "string") continue;
        hosts.push(persistedHost(h as unknown as RemoteHost));
    }
    return { hosts, selectedHostId: typeof record.selectedHostId === "string" ? record.selectedHostId : null };
}

export function persistedHost(host: RemoteHost): RemoteHost {
    const out: RemoteHost = { id: host.id, name: host.name, target: host.target };
    if (host.port !== undefined) out.port = host.port;
    if (host.identityFile !== undefined) out.identityFile = host.identityFile;
    if (host.sshConfigFile !== undefined) out.sshConfigFile = host.sshConfigFile;
    return out;
}

/** The label key of a host's state: the reconnection attempt while one is shown and the host is
 * neither connected nor connecting. */
export function connectionLabel(state: RemoteConnectionState, attempt: number): { key: string; attempt?: number } {
    if (attempt > 0 && state !== "connected" && !CONNECTING_STATES.has(state)) return { key: "remote.connection.reconnecting", attempt };
    return { key: `remote.connection.${state}` };
}

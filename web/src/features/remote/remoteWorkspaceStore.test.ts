import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../testing/memoryStorage";
import type { RemoteCommands } from "./remoteCommands";
import type { RemoteConnectionInfo, RemoteHost, RemoteSessionSnapshot } from "./remoteModel";
import { snapshot } from "./remoteFixtures";
import { RemoteWorkspace } from "./remoteWorkspaceStore";

const HOST: RemoteHost = { id: "h", name: "Box", target: "me@box" };
const connected = (hostId = "h"): RemoteConnectionInfo => ({ hostId, state: "connected", error: null, authOutput: "", authRevision: 1 });
const inspection = { agents: [], pythonVersion: "3.11.2", helperVersion: 1 };

function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
        resolve = res;
        reject = rej;
    });
    return { promise, resolve, reject };
}

/** A back end whose helper requests go to `handle`; every call is recorded. */
function fakeCommands(handle: (method: string, params: Record<string, unknown>) => unknown = () => []) {
    const calls: { method: string; params: Record<string, unknown> }[] = [];
    const commands: RemoteCommands = {
        listHosts: vi.fn(async () => ({ hosts: [HOST] })),
        saveHost: vi.fn(async (host: RemoteHost) => host),
        deleteHost: vi.fn(async () => undefined),
        connect: vi.fn(async (host: RemoteHost) => connected(host.id)),
        getConnection: vi.fn(async (hostId: string) => connected(hostId)),
        disconnect: vi.fn(async (hostId: string) => ({ ...connected(hostId), state: "disconnected" as const })),
        authInput: vi.fn(async () => undefined),
        request: vi.fn(async (_hostId: string, method: string, params: Record<string, unknown>) => {
            calls.push({ method, params });
            if (method === "inspect") return inspection;
            return handle(method, params);
        }) as RemoteCommands["request"],
    };
    return { commands, calls };
}

function workspace(commands: RemoteCommands, options: { now?: () => number; storage?: MemoryStorage } = {}) {
    let id = 0;
    const remote = new RemoteWorkspace({ commands, storage: () => options.storage ?? new MemoryStorage(), now: options.now ?? (() => 0), newId: () => `id-${++id}` });
    remote.store.setState({ hosts: [HOST], selectedHostId: "h" });
    return remote;
}

describe("host list", () => {
    it("keeps a connected host that vanished from the list and persists only the stored fields", async () => {
        const storage = new MemoryStorage();
        const { commands } = fakeCommands();
        const remote = workspace(commands, { storage });
        const gone: RemoteHost = { id: "gone", name: "Gone", target: "gone", port: 2222 };
        remote.store.setState({ hosts: [gone, HOST], connections: { gone: connected("gone") }, selectedHostId: "gone" });
        vi.mocked(commands.listHosts).mockResolvedValue({ hosts: [{ ...HOST, sshConfigFile: "/home/u/.ssh/config" }] });
        await Promise.all([remote.loadHosts(), remote.loadHosts()]);
        expect(commands.listHosts).toHaveBeenCalledTimes(1);
        expect(remote.state.hosts.map((host) => host.id)).toEqual(["h", "gone"]);
        expect(remote.state.selectedHostId).toBe("gone");
        expect(storage.json("mivora.remote-hosts.v1")).toEqual({
            hosts: [{ id: "h", name: "Box", target: "me@box", sshConfigFile: "/home/u/.ssh/config" }, { id: "gone", name: "Gone", target: "gone", port: 2222 }],
            selectedHostId: "gone",
        });
        const again = new RemoteWorkspace({ commands, storage: () => storage });
        expect(again.state.hosts).toHaveLength(2);
    });

    it("drops a load that a save overtook, and shows a discovery failure beside the hosts", async () => {
        const { commands } = fakeCommands();
        const remote = workspace(commands);
        const load = deferred<{ hosts: RemoteHost[] }>();
        vi.mocked(commands.listHosts).mockReturnValueOnce(load.promise);
        const loading = remote.loadHosts();
        remote.setHostEditor(null);
        remote.setHostDraft({ name: "New", target: "new@host" });
        await remote.saveHost();
        load.resolve({ hosts: [] });
        await loading;
        expect(remote.state.hosts.map((host) => host.name)).toEqual(["Box", "New"]);
        expect(remote.state.editorOpen).toBe(false);

        vi.mocked(commands.listHosts).mockResolvedValueOnce({ hosts: [HOST], discoveryError: "remote_ssh_config_read_failed: /home/u/.ssh/config" } as never);
        await remote.loadHosts();
        expect(remote.state.errors.global).toBe("remote.errors.sshConfigReadFailed");
        expect(remote.state.hosts).toEqual([HOST]);
    });

    it("refuses to remove a connected or configuration-file host", async () => {
        const { commands } = fakeCommands();
        const remote = workspace(commands);
        remote.store.setState({ connections: { h: connected() } });
        await remote.removeHost("h");
        expect(remote.state.errors.h).toBe("remote.errors.disconnectBeforeRemove");
        remote.store.setState({ hosts: [{ ...HOST, sshConfigFile: "/etc/ssh/ssh_config" }], connections: {} });
        await remote.removeHost("h");
        expect(remote.state.errors.h).toBe("remote.errors.sshConfigReadOnly");
        expect(commands.deleteHost).not.toHaveBeenCalled();
    });

    it("an invalid draft never reaches the back end", async () => {
        const { commands } = fakeCommands();
        const remote = workspace(commands);
        remote.setHostEditor(HOST);
        remote.setHostDraft({ port: "0" });
        await remote.saveHost();
        expect(remote.state.errors.editor).toBe("remote.errors.portInvalid");
        expect(commands.saveHost).not.toHaveBeenCalled();
    });
});

describe("connections", () => {
    it("a connect answer that arrives after a disconnect is dropped", async () => {
        const { commands } = fakeCommands();
        const remote = workspace(commands);
        const answer = deferred<RemoteConnectionInfo>();
        vi.mocked(commands.connect).mockReturnValueOnce(answer.promise);
        const connecting = remote.connectHost("h");
        expect(remote.connectionState("h")).toBe("connecting");
        await remote.disconnectHost("h");
        answer.resolve(connected());
        await connecting;
        expect(remote.connectionState("h")).toBe("disconnected");
    });

    it("a failed connect keeps state error with the mapped text", async () => {
        const { commands } = fakeCommands();
        vi.mocked(commands.connect).mockRejectedValueOnce("remote_python_required");
        const remote = workspace(commands);
        await remote.connectHost("h");
        expect(remote.state.connections.h.state).toBe("error");
        expect(remote.state.errors.h).toBe("remote.errors.pythonRequired");
    });

    it("a dropped host is reconnected only while shown, and never after the user disconnected", async () => {
        let now = 0;
        const { commands } = fakeCommands();
        const remote = workspace(commands, { now: () => now });
        await remote.connectHost("h");
        expect(commands.connect).toHaveBeenCalledTimes(1);
        const failed = { ...connected(), state: "error" as const, error: "remote_transport_failed" };
        vi.mocked(commands.getConnection).mockResolvedValue(failed);
        await remote.pollOnce();
        expect(remote.state.reconnectAttempts.h).toBe(1);
        now = 5_000;
        await remote.pollOnce(); // hidden: nothing is attempted
        expect(commands.connect).toHaveBeenCalledTimes(1);
        remote.store.setState({ visible: true });
        vi.mocked(commands.connect).mockRejectedValueOnce("remote_transport_failed");
        await remote.pollOnce();
        await vi.waitFor(() => expect(commands.connect).toHaveBeenCalledTimes(2));
        await vi.waitFor(() => expect(remote.connectionState("h")).toBe("error"));
        await remote.pollOnce();
        expect(remote.state.reconnectAttempts.h).toBe(2);

        await remote.disconnectHost("h");
        now = 60_000;
        await remote.pollOnce();
        expect(commands.connect).toHaveBeenCalledTimes(2);
        expect(remote.state.reconnectAttempts.h).toBe(0);
    });
});

describe("sessions", () => {
    async function connectedWorkspace(handle: (method: string, params: Record<string, unknown>) => unknown) {
        const fake = fakeCommands(handle);
        const remote = workspace(fake.commands);
        await remote.connectHost("h");
        return { remote, ...fake };
    }

    it("a retried launch sends the same request id; another directory makes a new one", async () => {
        let fail = true;
        const { remote, calls } = await connectedWorkspace((method, params) => {
            if (method !== "sessions.create") return [];
            if (fail) throw "remote_response_failed";
            return snapshot({ id: params.requestId as string });
        });
        remote.setLaunchDirectory(" /srv ");
        await expect(remote.createSession("h", "codex")).rejects.toBe("remote_response_failed");
        expect(remote.state.errors.h).toBe("remote.errors.transportFailed");
        fail = false;
        const [first, second] = await Promise.all([remote.createSession("h", "codex"), remote.createSession("h", "codex")]);
        expect(first).toBe(second);
        await remote.createSession("h", "codex", "/tmp");
        const creates = calls.filter((call) => call.method === "sessions.create").map((call) => [call.params.requestId, call.params.cwd]);
        expect(creates).toEqual([["id-1", "/srv"], ["id-1", "/srv"], ["id-2", "/tmp"]]);
        expect(remote.state.activeTab).toEqual({ hostId: "h", sessionId: "id-2" });
        expect(remote.state.openTabs).toHaveLength(2);
    });

    it("a refresh drops tabs of vanished sessions and keeps newer snapshots", async () => {
        let listed: RemoteSessionSnapshot[] = [snapshot({ id: "a" }), snapshot({ id: "b" })];
        const { remote } = await connectedWorkspace((method) => (method === "sessions.list" ? listed : []));
        remote.openRemoteTab("h", "a");
        remote.openRemoteTab("h", "b");
        remote.setSessionSnapshot("h", snapshot({ id: "a", revision: 5, taskState: "running" }));
        listed = [snapshot({ id: "a", revision: 2 })];
        await remote.refreshHost("h");
        expect(remote.state.sessionsByHost.h).toEqual([snapshot({ id: "a", revision: 5, taskState: "running" })]);
        expect(remote.state.openTabs).toEqual([{ hostId: "h", sessionId: "a" }]);
        expect(remote.state.activeTab).toEqual({ hostId: "h", sessionId: "a" });
        expect(remote.state.selectedSessionByHost.h).toBe("a");
    });

    it("refuses forgetting a running session, input to an exited one and input typed before a reconnect", async () => {
        const { remote, calls } = await connectedWorkspace(() => []);
        const running = snapshot();
        remote.setSessionSnapshot("h", running);
        await expect(remote.forgetSession("h", running)).rejects.toThrow("remote.errors.stopBeforeForget");
        expect(remote.state.errors.h).toBe("remote.errors.stopBeforeForget");
        const typedAt = remote.generation("h");
        await remote.disconnectHost("h");
        await remote.connectHost("h");
        await expect(remote.writeSession("h", running, "ls\r", typedAt)).rejects.toThrow("remote.errors.inputDiscarded");
        remote.setSessionSnapshot("h", snapshot({ processState: "exited", revision: 2, exitCode: 0 }));
        await expect(remote.writeSession("h", running, "ls\r")).rejects.toThrow("remote.errors.connectionRequired");
        expect(calls.filter((call) => call.method === "sessions.write" || call.method === "sessions.forget")).toEqual([]);
    });

    it("a helper stop refused for running sessions keeps the host connected and reconnectable", async () => {
        const { remote, commands } = await connectedWorkspace((method) => {
            if (method === "server.stop") throw "server has running sessions; stop them explicitly first";
            return [];
        });
        remote.setPendingServerAction({ hostId: "h", action: "stop" });
        await expect(remote.manageServer("h", "stop")).rejects.toBeDefined();
        expect(remote.state.errors.h).toBe("remote.errors.serverHasSessions");
        expect(remote.connectionState("h")).toBe("connected");
        expect(commands.disconnect).not.toHaveBeenCalled();
    });
});

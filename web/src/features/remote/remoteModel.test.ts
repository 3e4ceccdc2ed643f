import { describe, expect, it } from "vitest";
import { snapshot } from "./remoteFixtures";
import {
    EMPTY_DRAFT,
    classifyRead,
    closeTab,
    connectionLabel,
    hostFromDraft,
    mapRemoteError,
    mergeSnapshot,
    readPersisted,
    reconnectStep,
    validateHostDraft,
    type RemoteConnectionInfo,
    type RemoteReadResult,
} from "./remoteModel";


describe("host drafts", () => {
    it.each([
        [{ name: " " }, "remote.errors.nameRequired"],
        [{ target: "" }, "remote.errors.targetInvalid"],
        [{ target: "-oProxyCommand=x" }, "remote.errors.targetInvalid"],
        [{ target: "me@host x" }, "remote.errors.targetInvalid"],
        [{ target: "me@host\0" }, "remote.errors.targetInvalid"],
        [{ port: "0" }, "remote.errors.portInvalid"],
        [{ port: "65536" }, "remote.errors.portInvalid"],
        [{ port: "8a" }, "remote.errors.portInvalid"],
        [{ port: "-22" }, "remote.errors.portInvalid"],
        [{ identityFile: "/k\nProxyCommand x" }, "remote.errors.identityInvalid"],
        [{ name: "", target: "-x" }, "remote.errors.nameRequired"],
        [{ port: " 22 " }, null],
        [{ port: "" }, null],
    ])("%j gives %s", (fields, error) => {
        expect(validateHostDraft({ ...EMPTY_DRAFT, name: "Box", target: "me@box", ...fields })).toBe(error);
    });

    it("trims fields, leaves an empty port out and takes a configuration host's id by target", () => {
        const hosts = [{ id: "ssh-config-box", name: "box", target: "box", sshConfigFile: "/home/u/.ssh/config" }, { id: "h2", name: "b", target: "other" }];
        const draft = { ...EMPTY_DRAFT, name: " Box ", target: " box ", port: "", identityFile: "  " };
        expect(hostFromDraft(draft, hosts, () => "new")).toEqual({ id: "ssh-config-box", name: "Box", target: "box" });
        expect(hostFromDraft({ ...draft, target: "other", port: "2222", identityFile: " ~/.ssh/k " }, hosts, () => "new"))
            .toEqual({ id: "new", name: "Box", target: "other", port: 2222, identityFile: "~/.ssh/k" });
    });
});

describe("error texts", () => {
    it.each([
        ["remote_transport_failed", "remote.errors.transportFailed"],
        ["remote_ssh_config_home_unavailable: no HOME", "remote.errors.sshConfigReadFailed"],
        ["remote_upload_checksum", "remote.errors.checksumFailed"],
        ["remote_brand_new_code", "remote.errors.connectionFailed"],
        ["server has running sessions; stop them explicitly first", "remote.errors.serverHasSessions"],
        ["working directory is not a directory", "remote.errors.directoryInvalid"],
        ["session has exited", "session has exited"],
        [new Error("remote.errors.inputDiscarded"), "remote.errors.inputDiscarded"],
    ])("%s maps to %s", (error, text) => {
        expect(mapRemoteError(error)).toBe(text);
    });
});

describe("tabs and snapshots", () => {
    const a1 = { hostId: "a", sessionId: "1" };
    const a2 = { hostId: "a", sessionId: "2" };
    const b1 = { hostId: "b", sessionId: "1" };
    const b2 = { hostId: "b", sessionId: "2" };

    it.each([
        ["the same host's first remaining tab", [b1, a1, b2, a2], a2, a2, a1],
        ["the tab now at the closed index", [a1, b1, b2], b1, b1, b2],
        ["the last tab when the closed was last", [a1, b1], b1, b1, a1],
        ["the overview when none is left", [a1], a1, a1, null],
        ["the active tab when another closes", [a1, a2], a2, a1, a2],
    ])("closing picks %s", (_, tabs, active, closed, next) => {
        const result = closeTab(tabs, active, closed);
        expect(result.activeTab).toEqual(next);
        expect(result.openTabs).toHaveLength(tabs.length - 1);
    });

    it("keeps a newer revision of the same instance and the same array for an identical snapshot", () => {
        const list = [snapshot({ revision: 3, taskState: "running" })];
        expect(mergeSnapshot(list, snapshot({ revision: 2 }))).toBe(list);
        expect(mergeSnapshot(list, snapshot({ revision: 3, taskState: "running" }))).toBe(list);
        expect(mergeSnapshot(list, snapshot({ revision: 1, instanceId: "i2" }))[0].instanceId).toBe("i2");
        expect(mergeSnapshot(list, snapshot({ id: "s2" }))).toHaveLength(2);
    });
});

describe("reads", () => {
    const expected = { sessionId: "s1", instanceId: "i1", cursor: 100 };
    const result = (overrides: Partial<RemoteReadResult>): RemoteReadResult => ({
        sessionId: "s1", instanceId: "i1", offset: 100, nextOffset: 120, data: "", truncated: false, session: snapshot(), ...overrides,
    });
    it.each([
        [{}, "append"],
        [{ offset: 150, nextOffset: 160 }, "reset"],
        [{ offset: 100, truncated: true }, "reset"],
        [{ offset: 90 }, "ignore"],
        [{ instanceId: "i2" }, "ignore"],
        [{ sessionId: "s2" }, "ignore"],
        [{ nextOffset: 99 }, "ignore"],
        [{ offset: 2 ** 53, nextOffset: 2 ** 53 }, "ignore"],
        [{ offset: -1, nextOffset: 0 }, "ignore"],
    ])("%j is %s", (overrides, verdict) => {
        expect(classifyRead(result(overrides), expected)).toBe(verdict);
    });
});

describe("reconnection", () => {
    const dropped: RemoteConnectionInfo = { hostId: "h", state: "error", error: "remote_transport_failed", authOutput: "", authRevision: 0 };
    const context = { userDisconnected: false, listed: true, info: dropped };

    it("waits 1 s, then 3 s and 8 s after failed attempts, and gives up after the third", () => {
        let schedule = { attempts: 0, nextAt: 1_000 };
        const seen: string[] = [];
        let now = 0;
        for (let step = 0; step < 60; step++) {
            const decision = reconnectStep(schedule, context, now);
            if (decision.kind === "clear") {
                seen.push(`give up at ${now}`);
                break;
            }
            if (decision.kind === "attempt") seen.push(`attempt ${decision.shownAttempt} at ${now}`);
            if (decision.kind === "wait" || decision.kind === "attempt") schedule = decision.schedule;
            now += 500;
        }
        expect(seen).toEqual(["attempt 1 at 1000", "attempt 2 at 4500", "attempt 3 at 13000", "give up at 13500"]);
    });

    it.each([
        [{ ...context, userDisconnected: true }, "clear"],
        [{ ...context, listed: false }, "clear"],
        [{ ...context, info: undefined }, "clear"],
        [{ ...context, info: { ...dropped, state: "connected" as const } }, "clear"],
        [{ ...context, info: { ...dropped, state: "authenticating" as const } }, "leave"],
        [{ ...context, info: { ...dropped, error: "remote_upload_checksum" } }, "clear"],
        [{ ...context, info: { ...dropped, state: "disconnected" as const, error: "remote.errors.sshDisconnected" } }, "attempt"],
    ])("%j", (ctx, kind) => {
        expect(reconnectStep({ attempts: 0, nextAt: 0 }, ctx, 10).kind).toBe(kind);
    });

    it("shows the attempt only while neither connected nor connecting", () => {
        expect(connectionLabel("error", 2)).toEqual({ key: "remote.connection.reconnecting", attempt: 2 });
        expect(connectionLabel("connecting", 2)).toEqual({ key: "remote.connection.connecting" });
        expect(connectionLabel("error", 0)).toEqual({ key: "remote.connection.error" });
    });
});

describe("stored hosts", () => {
    it("keeps only well-formed hosts and a text selection", () => {
        const stored = readPersisted({
            hosts: [
                { id: "a", name: "A", target: "a", port: 22, extra: true },
                { id: "b", name: "B", target: "b", port: 0 },
                { id: "c", name: "C", target: "c", port: 2.5 },
                { id: "d", name: "D" },
                { id: "e", name: "E", target: "e", identityFile: 3 },
                { id: "f", name: "F", target: "f", sshConfigFile: "/etc/ssh/ssh_config" },
                null,
            ],
            selectedHostId: 7,
        });
        expect(stored).toEqual({ hosts: [{ id: "a", name: "A", target: "a", port: 22 }, { id: "f", name: "F", target: "f", sshConfigFile: "/etc/ssh/ssh_config" }], selectedHostId: null });
        expect(readPersisted("junk")).toEqual({ hosts: [], selectedHostId: null });
    });
});

import { describe, expect, it } from "vitest";
import {
    afterFetch,
    appendGraphPage,
    assignLanes,
    classifyGitFailure,
    cloneFolderName,
    fetchBackoffMs,
    initialFetchState,
    mayAttemptFetch,
    type GraphCommit,
} from "./gitRemoteModel";

describe("classifyGitFailure", () => {
    it.each([
        ["error: Your local changes to the following files would be overwritten by merge:\n\ta.txt", "localChangesWouldBeOverwritten"],
        ["fatal: could not read Username for 'http://127.0.0.1': terminal prompts disabled", "authenticationFailed"],
        ["git@host: Permission denied (publickey).", "authenticationFailed"],
        ["fatal: unable to access: The requested URL returned error: HTTP 403", "authenticationFailed"],
        ["error: RPC failed; HTTP 403 curl 22", "authenticationFailed"],
        ["remote: Repository not found.\nfatal: repository 'x' not found", "repositoryNotFound"],
        ["fatal: '/x' does not appear to be a git repository", "repositoryNotFound"],
        ["ssh: connect to host x port 22: Connection timed out", "timeout"],
        ["error: RPC failed; curl 56 GnuTLS recv error\nfatal: early EOF", "networkInterrupted"],
        [" ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs", "generic"],
    ])("%s", (text, kind) => {
        expect(classifyGitFailure(text).kind).toBe(kind);
    });

    it("keeps the last fatal or error lines without progress, cut to the limit", () => {
        const text = "remote: Counting objects: 100% (3/3)\r\nReceiving objects: 50%\r\nhint: a\nerror: one\nerror: two\nfatal: three\nfatal: three";
        expect(classifyGitFailure(text).detail).toBe("error: two\nfatal: three");
        expect(classifyGitFailure("\u001b[31mplain\u001b[0m").detail).toBe("plain");
        expect(classifyGitFailure("x".repeat(400)).detail).toHaveLength(180);
        expect(classifyGitFailure("Receiving objects: 10%").detail).toBe("Git operation failed");
    });
});

describe("background fetch", () => {
    it("doubles the wait per failure up to four times and at most an hour", () => {
        expect([0, 1, 2, 4, 9].map((n) => fetchBackoffMs(5, n))).toEqual([300_000, 600_000, 1_200_000, 3_600_000, 3_600_000]);
        expect(fetchBackoffMs(1, 4)).toBe(960_000);
    });

    it("skips while busy, fetching or inside the wait; a forced fetch ignores the wait", () => {
        let state = initialFetchState();
        expect(mayAttemptFetch(state, 5, false, 0)).toBe(true);
        expect(mayAttemptFetch(state, 5, true, 0)).toBe(false);
        state = afterFetch(state, 1_000, { success: false, message: "fatal: x" });
        expect(state).toMatchObject({ failures: 1, error: "fatal: x" });
        expect(mayAttemptFetch(state, 5, false, 1_000 + 599_999)).toBe(false);
        expect(mayAttemptFetch(state, 5, false, 1_000 + 600_000)).toBe(true);
        expect(mayAttemptFetch(state, 5, false, 1_001, true)).toBe(true);
        expect(mayAttemptFetch({ ...state, fetching: true }, 5, false, 1e9, true)).toBe(false);
        state = afterFetch(state, 2_000, { success: true, message: "" });
        expect(state).toMatchObject({ failures: 0, error: null, lastSuccessAt: 2_000 });
    });
});

const commit = (oid: string, parents: string[] = []): GraphCommit => ({
    oid, shortOid: oid.slice(0, 7), summary: oid, authorName: "a", authorEmail: "", timestampMs: 0, parentOids: parents, refs: [],
});

describe("graph pages and lanes", () => {
    it("skips commits already loaded and ends on a short page", () => {
        const first = Array.from({ length: 100 }, (_, i) => commit(`c${i}`));
        const joined = appendGraphPage([], first);
        expect(joined.more).toBe(true);
        const next = appendGraphPage(joined.commits, [commit("c99"), commit("d1")]);
        expect(next.commits.map((c) => c.oid).slice(-2)).toEqual(["c99", "d1"]);
        expect(next.more).toBe(false);
    });

    it("gives a side branch its own lane until it joins", () => {
        // m merges s into a; s and a both come from r.
        const lanes = assignLanes([commit("m", ["a", "s"]), commit("s", ["r"]), commit("a", ["r"]), commit("r")]);
        expect(lanes).toEqual([0, 1, 0, 0]);
    });
});

describe("cloneFolderName", () => {
    it.each([
        ["https://host/group/demo.git", "demo"],
        ["git@host:team/tool.git/", "tool"],
        ["https://host/x/repo?ref=1#top", "repo"],
        ["  /srv/git/local  ", "local"],
    ])("%s", (url, name) => expect(cloneFolderName(url)).toBe(name));
});

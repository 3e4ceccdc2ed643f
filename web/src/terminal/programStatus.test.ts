import { describe, expect, it } from "vitest";
import { PROGRAM_STATUS_QUERY, ProgramStatusTracker } from "./programStatus";

function harness(agentId: string | null) {
    const replies: string[] = [];
    const reports: Array<string | null> = [];
    const tracker = new ProgramStatusTracker({
        agentId: () => agentId,
        reply: (data) => replies.push(data),
        onReport: (status) => reports.push(status),
    });
    return { tracker, replies, reports };
}

describe("ProgramStatusTracker", () => {
    it("answers a query by sending the query back", () => {
        const h = harness("claude");
        expect(h.tracker.handle("?")).toBe(true);
        expect(h.replies).toEqual([PROGRAM_STATUS_QUERY]);
        expect(PROGRAM_STATUS_QUERY).toBe("\x1b]7501;?\x07");
    });

    it.each([
        ["Claude working", "claude", "app=claude-code:state=working", "working"],
        ["Claude idle", "claude", "state=idle:app=claude-code", "idle"],
        ["Codex done", "codex", "app=codex:state=done", "idle"],
        ["a sub-agent's report", "claude", "app=claude-code:state=working:parent=abc", null],
        ["another agent's report", "codex", "app=claude-code:state=working", null],
        ["an agent without reports", "opencode", "app=opencode:state=working", null],
        ["an unknown state", "claude", "app=claude-code:state=thinking", null],
        ["text that is not fields", "claude", "app=claude-code:garbage", null],
        ["a report over 4096 characters", "claude", `app=claude-code:state=working:x=${"y".repeat(4096)}`, null],
    ])("reads %s", (_name, agent, text, status) => {
        const h = harness(agent);
        h.tracker.handle(text);
        expect(h.tracker.current).toBe(status);
    });

    it("forgets the status on state=clear and reports repeated states", () => {
        const h = harness("codex");
        h.tracker.handle("app=codex:state=working");
        h.tracker.handle("app=codex:state=working");
        h.tracker.handle("state=clear");
        expect(h.reports).toEqual(["working", "working", null]);
        expect(h.tracker.current).toBeNull();
    });
});

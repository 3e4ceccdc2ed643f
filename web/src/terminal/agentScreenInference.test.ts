import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceSession } from "../features/sessions/sessionTypes";
import { AgentScreenInference, countInterruptLines, isWorkingTitle, type InferenceSession } from "./agentScreenInference";

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

const CLAUDE_INTERRUPT = "  ⎿  Interrupted · What should Claude do instead?";
const CODEX_INTERRUPT = "■ Conversation interrupted - tell the model what to do differently";

/** A view of one session: its screen, title and record, and the application's answers. */
function harness(agentId: string, session: Partial<InferenceSession> = {}) {
    const state = {
        record: { agentId, status: "running", statusRevision: 7, lastEventType: "tool_use", ...session } as InferenceSession,
        screen: ["> working", ""],
        title: "⠋ Claude Code",
    };
    const patches: Array<Partial<WorkspaceSession>> = [];
    const inferInterrupt = vi.fn(async (_id: string, baseline: number) => ({ revision: baseline + 1, createdAt: 1234 }));
    const inferUserResponse = vi.fn(async (_id: string, baseline: number, _type: string): Promise<number | null> => baseline + 1);
    const inference = new AgentScreenInference({
        sessionId: "s-1",
        session: () => state.record,
        screenTail: (count) => state.screen.slice(-count),
        title: () => state.title,
        inferInterrupt,
        inferUserResponse,
        onSessionPatch: (patch) => {
            patches.push(patch);
            state.record = { ...state.record, ...patch } as InferenceSession;
        },
    });
    const show = (...lines: string[]) => {
        state.screen.push(...lines);
        inference.noteOutput();
    };
    return { state, patches, inferInterrupt, inferUserResponse, inference, show };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("screen texts", () => {
    it.each([
        ["⠙ Claude Code", true],
        ["◐ Antigravity", true],
        ["✳ Claude Code", false],
        ["Claude Code", false],
        ["bash", false],
    ])("title %s counts as working: %s", (title, working) => {
        expect(isWorkingTitle(title)).toBe(working);
    });

    it.each([
        ["codex", CODEX_INTERRUPT, 1],
        ["codex", "• Turn interrupted", 1],
        ["codex", "Interrupted. Tell the model what to do differently.", 1],
        ["codex", "The conversation was interrupted", 0],
        ["claude", CLAUDE_INTERRUPT, 1],
        ["claude", "Interrupted by user", 0],
        ["claude", CODEX_INTERRUPT, 0],
        ["opencode", CLAUDE_INTERRUPT, 0],
    ])("%s interrupt line %j counts %d", (agent, line, count) => {
        expect(countInterruptLines(agent, ["other", line])).toBe(count);
    });
});

describe("interrupt inference", () => {
    it("confirms an Esc that put Claude's interrupt line on the screen, 80 ms after the evidence", async () => {
        const h = harness("claude");
        h.inference.noteInput("\x1b");
        vi.advanceTimersByTime(500);
        h.show(CLAUDE_INTERRUPT);
        vi.advanceTimersByTime(79);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1);
        expect(h.inferInterrupt).toHaveBeenCalledWith("s-1", 7);
        await settle();
        expect(h.patches).toEqual([{ status: "waiting", statusRevision: 8, statusUpdatedAt: 1234, lastEventType: "interrupted" }]);
    });

    it("does nothing when nothing changes within 2 s of the Esc", async () => {
        const h = harness("claude");
        h.inference.noteInput("\x1b");
        vi.advanceTimersByTime(2001);
        h.show(CLAUDE_INTERRUPT);
        h.inference.noteTitle("✳ Claude Code");
        h.inference.noteProgramStatus("idle");
        await vi.advanceTimersByTimeAsync(1000);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it("does not count an interrupt line that was already on the screen", async () => {
        const h = harness("claude");
        h.state.screen.push(CLAUDE_INTERRUPT);
        h.inference.noteInput("\x1b");
        h.show("more output");
        await vi.advanceTimersByTimeAsync(2500);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it.each([
        ["the title's spinner stops", (h: ReturnType<typeof harness>) => h.inference.noteTitle("✳ Claude Code")],
        ["the program status turns idle", (h: ReturnType<typeof harness>) => h.inference.noteProgramStatus("idle")],
    ])("takes it as evidence when %s", async (_name, evidence) => {
        const h = harness("claude");
        h.inference.noteInput("\x03");
        evidence(h);
        await vi.advanceTimersByTimeAsync(80);
        expect(h.inferInterrupt).toHaveBeenCalledTimes(1);
    });

    it("does not take a title that was never spinning as evidence", async () => {
        const h = harness("claude");
        h.state.title = "Claude Code";
        h.inference.noteInput("\x1b");
        h.inference.noteTitle("Claude Code");
        await vi.advanceTimersByTimeAsync(2500);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it.each([
        ["Codex ignores Ctrl+C", "codex", ["\x03"], false],
        ["Codex takes Esc", "codex", ["\x1b"], true],
        ["OpenCode ignores one Esc", "opencode", ["\x1b"], false],
        ["OpenCode takes Esc twice", "opencode", ["\x1b", "\x1b"], true],
        ["other keys are no interrupt", "claude", ["q"], false],
        ["an Esc inside a longer input is no interrupt", "claude", ["\x1b[A"], false],
    ])("%s", async (_name, agent, keys, called) => {
        const h = harness(agent);
        h.state.title = "⠋ working";
        for (const key of keys) {
            h.inference.noteInput(key);
            vi.advanceTimersByTime(500);
        }
        h.inference.noteTitle("done");
        await vi.advanceTimersByTimeAsync(100);
        expect(h.inferInterrupt).toHaveBeenCalledTimes(called ? 1 : 0);
    });

    it("OpenCode's two Esc presses must fall within 2 s", async () => {
        const h = harness("opencode");
        h.inference.noteInput("\x1b");
        vi.advanceTimersByTime(2100);
        h.inference.noteInput("\x1b");
        h.inference.noteTitle("done");
        await vi.advanceTimersByTimeAsync(100);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it.each([
        ["the status revision moved on", { statusRevision: 9 }],
        ["the session is no longer running", { status: "waiting" }],
    ])("drops the attempt when %s before the 80 ms are up", async (_name, change) => {
        const h = harness("claude");
        h.inference.noteInput("\x1b");
        h.show(CLAUDE_INTERRUPT);
        h.state.record = { ...h.state.record, ...change };
        await vi.advanceTimersByTimeAsync(100);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it("ignores an Esc to an agent that is not running", async () => {
        const h = harness("claude", { status: "completed" });
        h.inference.noteInput("\x1b");
        h.show(CLAUDE_INTERRUPT);
        await vi.advanceTimersByTimeAsync(100);
        expect(h.inferInterrupt).not.toHaveBeenCalled();
    });

    it("leaves the session as it is when the application does not confirm", async () => {
        const h = harness("claude");
        h.inferInterrupt.mockResolvedValueOnce(null as never);
        h.inference.noteInput("\x1b");
        h.show(CLAUDE_INTERRUPT);
        await vi.advanceTimersByTimeAsync(100);
        expect(h.inferInterrupt).toHaveBeenCalled();
        expect(h.patches).toEqual([]);
    });
});

describe("answer inference", () => {
    it("asks after typed input and a working report while a permission request waits", async () => {
        const h = harness("claude", { status: "waiting", lastEventType: "permission_request" });
        h.inference.noteInput("2");
        h.inference.inputSent("2");
        expect(h.inferUserResponse).not.toHaveBeenCalled();
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).toHaveBeenCalledWith("s-1", 7, "permission_request");
        expect(h.patches).toEqual([{ status: "running", statusRevision: 8, lastEventType: "user_response" }]);
    });

    it("asks at once when Enter on a permission request was sent", async () => {
        const h = harness("claude", { status: "waiting", lastEventType: "permission_request" });
        h.inference.noteInput("\r");
        expect(h.inferUserResponse).not.toHaveBeenCalled();
        h.inference.inputSent("\r");
        await settle();
        expect(h.inferUserResponse).toHaveBeenCalledTimes(1);
    });

    it("does not count Enter alone as an answer until it was sent", async () => {
        const h = harness("claude", { status: "waiting", lastEventType: "permission_request" });
        h.inference.noteInput("1");
        h.inference.noteInput("\r");
        // The "1" was written; the Enter not yet.
        h.inference.inputSent("1");
        await settle();
        expect(h.inferUserResponse).not.toHaveBeenCalled();
        h.inference.inputSent("\r");
        await settle();
        expect(h.inferUserResponse).toHaveBeenCalledTimes(1);
    });

    it("counts Enter alone as input for a waiting_input prompt, confirmed by a working report", async () => {
        const h = harness("codex", { status: "waiting", lastEventType: "waiting_input" });
        h.inference.noteInput("\r");
        h.inference.inputSent("\r");
        expect(h.inferUserResponse).not.toHaveBeenCalled();
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).toHaveBeenCalledWith("s-1", 7, "waiting_input");
    });

    it.each([
        ["the session waits for another reason", { status: "waiting", lastEventType: "assistant_complete" }],
        ["the session is running", { status: "running", lastEventType: "permission_request" }],
    ])("does not ask when %s", async (_name, session) => {
        const h = harness("claude", session);
        h.inference.noteInput("y");
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).not.toHaveBeenCalled();
    });

    it.each([
        ["a mouse report", "\x1b[<0;5;5M"],
        ["a focus report", "\x1b[I"],
    ])("does not take %s for an answer", async (_name, data) => {
        const h = harness("claude", { status: "waiting", lastEventType: "waiting_input" });
        h.inference.noteInput(data);
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).not.toHaveBeenCalled();
    });

    it("does not ask when the prompt was answered elsewhere before the working report", async () => {
        const h = harness("claude", { status: "waiting", lastEventType: "permission_request" });
        h.inference.noteInput("y");
        h.state.record = { ...h.state.record, status: "running", statusRevision: 8 };
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).not.toHaveBeenCalled();
    });

    it("keeps the session when the application has no newer revision", async () => {
        const h = harness("claude", { status: "waiting", lastEventType: "waiting_input" });
        h.inferUserResponse.mockResolvedValueOnce(null);
        h.inference.noteInput("go\r");
        h.inference.noteProgramStatus("working");
        await settle();
        expect(h.inferUserResponse).toHaveBeenCalledTimes(1);
        expect(h.patches).toEqual([]);
    });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShellIntegration, type TerminalCommandEvent } from "./shellIntegration";

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

function harness() {
    const events: TerminalCommandEvent[] = [];
    const states: string[] = [];
    const integration = new ShellIntegration({
        sessionId: "s-1",
        projectPath: "/work/app",
        sessionName: () => "bash 10:00:00",
        emitEvent: (event) => events.push(event),
        onStateChange: (state) => states.push(state),
    });
    return { integration, events, states };
}

const ANNOUNCE = "A;mivora=1;command-lifecycle=enabled";

describe("ShellIntegration", () => {
    it("raises one completion event for a 40 s command that exits with 1", () => {
        const h = harness();
        h.integration.handle(ANNOUNCE);
        h.integration.handle("B");
        h.integration.handle("C");
        vi.advanceTimersByTime(40_000);
        h.integration.handle("D;1");
        h.integration.handle(ANNOUNCE);
        expect(h.events).toEqual([
            {
                id: "terminal-command:s-1:1",
                revision: null,
                sessionId: "s-1",
                projectPath: "/work/app",
                sessionName: "bash 10:00:00",
                eventType: "terminal_command_complete",
                title: "",
                body: "",
                severity: "error",
                source: "terminal",
                requiresAttention: true,
                actionable: true,
                metadata: { commandId: 1, durationMs: 40_000, exitCode: 1 },
            },
        ]);
        expect(h.states).toEqual(["available"]);
    });

    it.each([
        ["exit code 0", "D;0", "success", 0],
        ["no exit code", "D", "info", null],
        ["an exit code that is not a number", "D;x", "info", null],
        ["a negative exit code", "D;-1", "error", -1],
    ])("rates %s", (_name, end, severity, exitCode) => {
        const h = harness();
        h.integration.handle(ANNOUNCE);
        h.integration.handle("C");
        h.integration.handle(end);
        expect(h.events).toMatchObject([{ severity, metadata: { exitCode } }]);
    });

    it("numbers commands per view and ignores an end without a start", () => {
        const h = harness();
        h.integration.handle(ANNOUNCE);
        h.integration.handle("D;0");
        for (let i = 0; i < 2; i++) {
            h.integration.handle("C");
            h.integration.handle("D;0");
        }
        expect(h.events.map((event) => event.id)).toEqual(["terminal-command:s-1:1", "terminal-command:s-1:2"]);
    });

    it.each([
        ["without the token", "A;command-lifecycle=enabled", "pending"],
        ["without command lifecycle", "A;mivora=1", "command-lifecycle-unavailable"],
    ])("reports no commands for a prompt mark %s", (_name, prompt, state) => {
        const h = harness();
        h.integration.handle(prompt);
        h.integration.handle("C");
        h.integration.handle("D;0");
        expect(h.events).toEqual([]);
        expect(h.integration.currentState).toBe(state);
    });

    it("counts the integration as not reported after 5 s without an announcement", () => {
        const h = harness();
        vi.advanceTimersByTime(4999);
        expect(h.integration.currentState).toBe("pending");
        vi.advanceTimersByTime(1);
        expect(h.states).toEqual(["not-reported"]);
        // A late announcement still makes it available.
        h.integration.handle(ANNOUNCE);
        expect(h.integration.currentState).toBe("available");
    });
});

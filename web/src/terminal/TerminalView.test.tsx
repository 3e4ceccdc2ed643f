// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";
import type { WorkspaceSession } from "../features/sessions/sessionTypes";

const bridge = vi.hoisted(() => {
    // jsdom lacks what the emulator asks the window for; plain stand-ins are enough here.
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
    const calls: Array<[string, unknown]> = [];
    const emitted: Array<[string, unknown]> = [];
    const handlers = new Set<(message: unknown) => void>();
    const failures = new Map<string, unknown>();
    return {
        calls,
        emitted,
        handlers,
        failures,
        invoke: vi.fn(async (cmd: string, args?: unknown) => {
            calls.push([cmd, args]);
            if (failures.has(cmd)) throw failures.get(cmd);
            return cmd === "pty_get_size" ? { rows: 24, cols: 80, instanceId: 1 } : null;
        }),
        emit: vi.fn(async (event: string, payload: unknown) => void emitted.push([event, payload])),
        onWebMessage: (handler: (message: unknown) => void) => {
            handlers.add(handler);
            return () => handlers.delete(handler);
        },
    };
});

const history = vi.hoisted(() => ({ finish: null as null | (() => void), calls: [] as unknown[][] }));

vi.mock("../bridge", () => ({
    invoke: bridge.invoke,
    onWebMessage: bridge.onWebMessage,
    listen: async () => () => {},
    emit: bridge.emit,
    onBridgeReconnect: () => () => {},
}));

vi.mock("./terminalSnapshot", async (importOriginal) => ({
    ...(await importOriginal<typeof import("./terminalSnapshot")>()),
    restoreShellHistory: (...args: unknown[]) => {
        history.calls.push(args);
        return new Promise<void>((resolve) => (history.finish = resolve));
    },
}));

import { Terminal } from "@xterm/xterm";
import { shortcutRegistry } from "../app/appStores";
import { TerminalView } from "./TerminalView";
import { isTerminalViewReady } from "./viewReadiness";

const post = (event: string, payload: unknown) => bridge.handlers.forEach((handler) => handler({ channel: "mivora-pty", event, payload }));
const until = async (check: () => boolean) => {
    for (let i = 0; i < 100 && !check(); i += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(check()).toBe(true);
};
const callsOf = (name: string) => bridge.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);

async function subscription(): Promise<string> {
    await until(() => callsOf("pty_output_subscribe").length > 0);
    return (callsOf("pty_output_subscribe").at(-1) as { subscriptionId: string }).subscriptionId;
}

/** Writes output to the view and waits until it was acknowledged. */
async function output(subscriptionId: string, data: string, deliveryId: number) {
    post("pty-output", { session_id: "s-1", data, subscription_id: subscriptionId, delivery_id: deliveryId });
    await until(() => callsOf("pty_output_ack").some((args) => (args as { deliveryId: number }).deliveryId === deliveryId));
}

function textarea(container: HTMLElement): HTMLTextAreaElement {
    return container.querySelector("textarea")!;
}

function press(target: HTMLElement, key: string, keyCode: number) {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode, bubbles: true, cancelable: true }));
}

function session(patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id: "s-1", path: "/p", name: "bash", createdAt: 1, agentId: "powershell", isActive: true, status: "running", statusRevision: 1, ...patch };
}

beforeAll(() => {
    initI18n();
});

afterEach(() => {
    cleanup();
    bridge.calls.length = 0;
    bridge.emitted.length = 0;
    bridge.failures.clear();
    history.calls.length = 0;
    history.finish = null;
});

describe("TerminalView", () => {
    it("acknowledges parsed output, shows the exit bar and unsubscribes when it goes away", async () => {
        const onExit = vi.fn();
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active onExit={onExit} onClose={() => {}} />);
        expect(view.container.querySelector("[data-mivora-terminal]")).not.toBeNull();
        const subscriptionId = await subscription();
        await output(subscriptionId, "hello\r\n", 1);
        expect(callsOf("pty_output_ack")[0]).toEqual({ subscriptionId, deliveryId: 1 });
        expect(isTerminalViewReady("s-1")).toBe(true);
        await act(async () => post("pty-exit", { session_id: "s-1", code: 2 }));
        expect(onExit).toHaveBeenCalledWith(2);
        expect(screen.getByRole("status").textContent).toContain("2");
        view.unmount();
        expect(isTerminalViewReady("s-1")).toBe(false);
        await until(() => callsOf("pty_output_unsubscribe").length > 0);
    });

    it("writes a delivery to the emulator within the message that carried it, after a quiet spell and while output keeps coming", async () => {
        const writes = vi.spyOn(Terminal.prototype, "write");
        try {
            render(<TerminalView sessionId="s-1" projectPath="/p" active />);
            const subscriptionId = await subscription();
            await output(subscriptionId, "\x1b[32mbash\x1b[0m$ ", 1);
            writes.mockClear();
            // A quiet terminal: the echo reaches the emulator before the message handler returns.
            post("pty-output", { session_id: "s-1", data: "a", subscription_id: subscriptionId, delivery_id: 2 });
            expect(writes.mock.calls.map(([data]) => data)).toEqual(["a"]);
            await until(() => callsOf("pty_output_ack").some((args) => (args as { deliveryId: number }).deliveryId === 2));
            // A flood: its first delivery goes at once, the rest wait joined behind it, all acknowledged.
            for (let id = 3; id < 8; id++) post("pty-output", { session_id: "s-1", data: `line ${id}\r\n`, subscription_id: subscriptionId, delivery_id: id });
            expect(writes.mock.calls.map(([data]) => data)).toEqual(["a", "line 3\r\n"]);
            await until(() => callsOf("pty_output_ack").some((args) => (args as { deliveryId: number }).deliveryId === 7));
            expect(writes.mock.calls.map(([data]) => data)).toEqual(["a", "line 3\r\n", "line 4\r\nline 5\r\nline 6\r\nline 7\r\n"]);
        } finally {
            writes.mockRestore();
        }
    });

    it("acknowledges a delivery still being parsed when its view goes away", async () => {
        const other = render(<TerminalView sessionId="s-2" projectPath="/p" active />);
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active />);
        const subscriptionId = await subscription();
        post("pty-output", { session_id: "s-1", data: "x".repeat(10000), subscription_id: subscriptionId, delivery_id: 4 });
        view.unmount();
        await until(() => callsOf("pty_output_ack").length > 0);
        expect(callsOf("pty_output_ack")[0]).toEqual({ subscriptionId, deliveryId: 4 });
        other.unmount();
    });

    it("holds the new shell's output until its saved screen is restored", async () => {
        render(<TerminalView sessionId="s-1" projectPath="/p" active restoreShellHistory session={session()} />);
        const subscriptionId = await subscription();
        expect(history.calls[0]?.slice(1, 3)).toEqual(["/p", "s-1"]);
        post("pty-output", { session_id: "s-1", data: "$ ", subscription_id: subscriptionId, delivery_id: 1 });
        await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
        expect(callsOf("pty_output_ack")).toEqual([]);
        await act(async () => history.finish!());
        await until(() => callsOf("pty_output_ack").length === 1);
    });

    it("sizes the process only once the saved screen is restored", async () => {
        // A laid-out box, so that the view measures and reconciles as it does on screen.
        const width = vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(800);
        const height = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(400);
        try {
            render(<TerminalView sessionId="s-1" projectPath="/p" active restoreShellHistory session={session()} />);
            await subscription();
            await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
            expect(callsOf("pty_get_size")).toEqual([]);
            await act(async () => history.finish!());
            await until(() => callsOf("pty_get_size").length > 0);
        } finally {
            width.mockRestore();
            height.mockRestore();
        }
    });

    it("reports a finished shell command as a session event", async () => {
        render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ name: "bash 10:00:00" })} />);
        const subscriptionId = await subscription();
        await output(subscriptionId, "\x1b]133;A;mivora=1;command-lifecycle=enabled\x07$ \x1b]133;B\x07", 1);
        await output(subscriptionId, "\x1b]133;C\x07building\r\n\x1b]133;D;2\x07", 2);
        expect(bridge.emitted).toEqual([
            [
                "session-event",
                expect.objectContaining({
                    id: "terminal-command:s-1:1",
                    sessionName: "bash 10:00:00",
                    projectPath: "/p",
                    severity: "error",
                    metadata: expect.objectContaining({ commandId: 1, exitCode: 2 }),
                }),
            ],
        ]);
    });

    it("raises no command events for an agent session", async () => {
        render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "claude" })} />);
        const subscriptionId = await subscription();
        await output(subscriptionId, "\x1b]133;A;mivora=1;command-lifecycle=enabled\x07\x1b]133;C\x07\x1b]133;D;0\x07", 1);
        expect(bridge.emitted).toEqual([]);
    });

    it("reads Claude's model and mode from its output, and nothing from a shell's", async () => {
        const onSessionPatch = vi.fn();
        const { unmount } = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "claude", runtimeModel: "Opus" })} onSessionPatch={onSessionPatch} />);
        let subscriptionId = await subscription();
        await output(subscriptionId, "\x1b[2KModel: opus\r\n\x1b[1m⏸ plan mode on\x1b[0m (shift+tab to cycle)", 1);
        expect(onSessionPatch.mock.calls).toEqual([[{ runtimeMode: "plan", runtimeUpdatedAt: expect.any(Number) }]]);
        unmount();
        onSessionPatch.mockClear();
        bridge.calls.length = 0;
        render(<TerminalView sessionId="s-1" projectPath="/p" active session={session()} onSessionPatch={onSessionPatch} />);
        subscriptionId = await subscription();
        await output(subscriptionId, "$ echo Model: opus\r\nModel: opus\r\n", 2);
        expect(onSessionPatch).not.toHaveBeenCalled();
    });

    it("answers a program status query through the input", async () => {
        render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "claude" })} />);
        const subscriptionId = await subscription();
        await output(subscriptionId, "\x1b]7501;?\x07", 1);
        await until(() => callsOf("pty_input").length > 0);
        expect(callsOf("pty_input")).toEqual([{ sessionId: "s-1", data: "\x1b]7501;?\x07" }]);
    });

    it("commits the typed line on Enter and marks the session failed when that input fails", async () => {
        const onPromptCommitted = vi.fn();
        const onSessionPatch = vi.fn();
        const view = render(
            <TerminalView sessionId="s-1" projectPath="/p" active session={session()} onPromptCommitted={onPromptCommitted} onSessionPatch={onSessionPatch} />,
        );
        await subscription();
        const input = textarea(view.container);
        press(input, "l", 76);
        press(input, "s", 83);
        await until(() => callsOf("pty_input").length === 2);
        expect(onSessionPatch).not.toHaveBeenCalled();
        bridge.failures.set("pty_input", "pty-input-worker-failed");
        press(input, "Enter", 13);
        expect(onPromptCommitted).toHaveBeenCalledWith("ls");
        await until(() => onSessionPatch.mock.calls.length > 0);
        expect(onSessionPatch).toHaveBeenCalledWith({ status: "error" });
    });

    it("pastes voice text through the input with line breaks as spaces, and refuses while the session starts", async () => {
        vi.spyOn(document, "hasFocus").mockReturnValue(true);
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session()} />);
        await subscription();
        const input = textarea(view.container) as HTMLTextAreaElement & { mivoraPasteVoiceText(text: string): void };
        input.focus();
        input.mivoraPasteVoiceText("make\ntest");
        await until(() => callsOf("pty_input").length === 1);
        expect(callsOf("pty_input")).toEqual([{ sessionId: "s-1", data: "make test" }]);

        view.rerender(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ status: "starting" })} />);
        expect(() => input.mivoraPasteVoiceText("again")).toThrow("terminal.clipboardSessionChanged");
    });

    it("a focused tab's terminal takes the keyboard once its new session is running", async () => {
        const button = document.body.appendChild(document.createElement("button"));
        button.focus();
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active={false} focused session={session({ status: "starting", isActive: false })} />);
        await subscription();
        expect(document.activeElement).toBe(button);
        view.rerender(<TerminalView sessionId="s-1" projectPath="/p" active focused session={session()} />);
        expect(document.activeElement).toBe(textarea(view.container));
        button.remove();
    });

    it("clears the typed line with the clearInput shortcut of the focused terminal only", async () => {
        const other = render(<TerminalView sessionId="s-2" projectPath="/p" active session={session({ id: "s-2" })} />);
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session()} />);
        await subscription();
        const input = textarea(view.container);
        press(input, "l", 76);
        press(input, "s", 83);
        await until(() => callsOf("pty_input").length === 2);
        const ctrlL = (target: HTMLElement) =>
            shortcutRegistry.handleKeyDown({
                key: "l",
                code: "KeyL",
                ctrlKey: true,
                metaKey: false,
                altKey: false,
                shiftKey: false,
                target,
                preventDefault() {},
                stopPropagation() {},
            });
        expect(ctrlL(input)).toBe(true);
        await until(() => callsOf("pty_input").length === 3);
        expect(callsOf("pty_input")[2]).toEqual({ sessionId: "s-1", data: "\x7f\x7f" });
        // Nothing typed any more: the line is cleared the shell's way.
        ctrlL(input);
        await until(() => callsOf("pty_input").length === 4);
        expect(callsOf("pty_input")[3]).toEqual({ sessionId: "s-1", data: "\x15" });
        ctrlL(textarea(other.container));
        await until(() => callsOf("pty_input").length === 5);
        expect(callsOf("pty_input")[4]).toEqual({ sessionId: "s-2", data: "\x15" });
    });

    it.each([
        ["Pi on the alternate screen", "pi", "\x1b[?1049h", ["\x1b[<65;1;1M\x1b[<65;1;1M"]],
        ["Pi on the normal screen", "pi", "", []],
        ["Pi that asked for mouse reports itself", "pi", "\x1b[?1049h\x1b[?1000h", []],
        ["another agent on the alternate screen", "claude", "\x1b[?1049h", []],
    ])("sends the wheel as wheel-button reports only for %s", async (_name, agentId, screenSetup, reports) => {
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId })} />);
        const subscriptionId = await subscription();
        if (screenSetup !== "") await output(subscriptionId, screenSetup, 1);
        const element = view.container.querySelector(".xterm")!;
        element.dispatchEvent(new WheelEvent("wheel", { deltaY: 2, deltaMode: 1, bubbles: true, cancelable: true }));
        await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
        expect(callsOf("pty_input").map((args) => (args as { data: string }).data).filter((data) => data.includes("\x1b[<"))).toEqual(reports);
    });
});

// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";

const shell = vi.hoisted(() => {
    // jsdom lacks what the emulator asks the window for; plain stand-ins are enough here.
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
    const calls: Array<[string, unknown]> = [];
    const handlers = new Set<(message: unknown) => void>();
    return {
        calls,
        handlers,
        invoke: vi.fn(async (cmd: string, args?: unknown) => {
            calls.push([cmd, args]);
            return cmd === "pty_get_size" ? { rows: 24, cols: 80, instanceId: 1 } : null;
        }),
        onWebMessage: (handler: (message: unknown) => void) => {
            handlers.add(handler);
            return () => handlers.delete(handler);
        },
    };
});

vi.mock("../shell", () => ({ invoke: shell.invoke, onWebMessage: shell.onWebMessage, listen: async () => () => {} }));

import { TerminalView } from "./TerminalView";

const post = (event: string, payload: unknown) => shell.handlers.forEach((handler) => handler({ channel: "mivora-pty", event, payload }));
const until = async (check: () => boolean) => {
    for (let i = 0; i < 100 && !check(); i += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(check()).toBe(true);
};

beforeAll(() => {
    initI18n();
});

afterEach(() => {
    cleanup();
    shell.calls.length = 0;
});

describe("TerminalView", () => {
    it("acknowledges parsed output, shows the exit bar and unsubscribes when it goes away", async () => {
        const onExit = vi.fn();
        const view = render(<TerminalView sessionId="s-1" active onExit={onExit} onClose={() => {}} />);
        expect(view.container.querySelector("[data-mivora-terminal]")).not.toBeNull();
        await until(() => shell.calls.some(([cmd]) => cmd === "pty_output_subscribe"));
        const subscriptionId = (shell.calls.find(([cmd]) => cmd === "pty_output_subscribe")![1] as { subscriptionId: string }).subscriptionId;
        post("pty-output", { session_id: "s-1", data: "hello\r\n", subscription_id: subscriptionId, delivery_id: 1 });
        await until(() => shell.calls.some(([cmd]) => cmd === "pty_output_ack"));
        expect(shell.calls.find(([cmd]) => cmd === "pty_output_ack")![1]).toEqual({ subscriptionId, deliveryId: 1 });
        await act(async () => post("pty-exit", { session_id: "s-1", code: 2 }));
        expect(onExit).toHaveBeenCalledWith(2);
        expect(screen.getByRole("status").textContent).toContain("2");
        view.unmount();
        await until(() => shell.calls.some(([cmd]) => cmd === "pty_output_unsubscribe"));
    });

    it("acknowledges a delivery still being parsed when its view goes away", async () => {
        const other = render(<TerminalView sessionId="s-2" active />);
        const view = render(<TerminalView sessionId="s-1" active />);
        await until(() => shell.calls.some(([cmd]) => cmd === "pty_output_subscribe"));
        const subscriptionId = (shell.calls.find(([cmd]) => cmd === "pty_output_subscribe")![1] as { subscriptionId: string }).subscriptionId;
        post("pty-output", { session_id: "s-1", data: "x".repeat(10000), subscription_id: subscriptionId, delivery_id: 4 });
        view.unmount();
        await until(() => shell.calls.some(([cmd]) => cmd === "pty_output_ack"));
        expect(shell.calls.find(([cmd]) => cmd === "pty_output_ack")![1]).toEqual({ subscriptionId, deliveryId: 4 });
        other.unmount();
    });
});

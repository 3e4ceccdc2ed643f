// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";
import zhCN from "../i18n/locales/zh-CN";

const bridge = vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
    return { answer: (async () => null) as (args: unknown) => Promise<unknown>, invoke: vi.fn() };
});

vi.mock("../bridge", () => ({
    invoke: (cmd: string, args: unknown) => {
        bridge.invoke(cmd, args);
        return bridge.answer(args);
    },
}));

import { TerminalHistoryPreview } from "./TerminalHistoryPreview";

const until = async (check: () => boolean) => {
    for (let i = 0; i < 100 && !check(); i += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(check()).toBe(true);
};
const message = () => document.querySelector(".mivora-terminal-history-message")?.textContent ?? null;

beforeAll(() => {
    initI18n();
});

afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
});

describe("TerminalHistoryPreview", () => {
    it("says so when the session has no saved screen", async () => {
        bridge.answer = async () => null;
        render(<TerminalHistoryPreview projectPath="/p" sessionId="s-1" onResume={() => {}} onClose={() => {}} />);
        expect(message()).toBe(zhCN.terminal.historyLoading);
        await until(() => message() === zhCN.terminal.historyMissing);
        expect(bridge.invoke).toHaveBeenCalledWith("read_terminal_recovery", { projectPath: "/p", sessionId: "s-1" });
    });

    it("logs and says so when the saved screen cannot be shown", async () => {
        const error = vi.spyOn(console, "error").mockImplementation(() => {});
        bridge.answer = async () => ({ version: 1, data: "x", cols: 1, rows: 1, viewportY: 0, scrollback: 0, selection: null });
        render(<TerminalHistoryPreview projectPath="/p" sessionId="s-2" onResume={() => {}} onClose={() => {}} />);
        await until(() => message() === zhCN.terminal.historyLoadFailed);
        expect(error).toHaveBeenCalledWith("Failed to display terminal history:", expect.any(Error));
        error.mockRestore();
    });

    it("shows the saved screen read-only, reads it once while shown, and offers resume and close", async () => {
        bridge.answer = async () => ({ version: 1, data: "\x1b[31mhello history\x1b[0m", cols: 50, rows: 10, viewportY: 0, scrollback: 0, selection: null });
        const onResume = vi.fn();
        const onClose = vi.fn();
        render(<TerminalHistoryPreview projectPath="/p" sessionId="s-3" onResume={onResume} onClose={onClose} />);
        render(<TerminalHistoryPreview projectPath="/p" sessionId="s-3" onResume={() => {}} onClose={() => {}} />);
        await until(() => document.querySelectorAll('[data-state="shown"]').length === 2);
        expect(message()).toBeNull();
        expect(bridge.invoke).toHaveBeenCalledTimes(1);
        expect(document.querySelector(".xterm")).not.toBeNull();
        fireEvent.click(screen.getAllByText(zhCN.terminal.resumeSession)[0]);
        fireEvent.click(screen.getAllByText(zhCN.terminal.closeHistory)[0]);
        expect(onResume).toHaveBeenCalledTimes(1);
        expect(onClose).toHaveBeenCalledTimes(1);
        cleanup();
        // Nothing shows it any more: the next preview reads again.
        render(<TerminalHistoryPreview projectPath="/p" sessionId="s-3" onResume={() => {}} onClose={() => {}} />);
        await until(() => document.querySelector('[data-state="shown"]') !== null);
        expect(bridge.invoke).toHaveBeenCalledTimes(2);
    });
});

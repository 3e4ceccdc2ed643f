import { describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({ invoke: vi.fn<(cmd: string, args?: unknown) => Promise<unknown>>() }));
vi.mock("../bridge", () => ({ invoke: bridge.invoke }));

import { readTerminalRecovery, saveTerminalRecovery } from "./commands";

const snapshot = { version: 1 as const, data: "x", cols: 80, rows: 24, viewportY: 0, scrollback: 0, selection: null };

describe("terminal recovery commands", () => {
    it("sends the project, the session and the screen under their keys", async () => {
        bridge.invoke.mockResolvedValueOnce(null);
        await saveTerminalRecovery("/p", "s-1", snapshot);
        expect(bridge.invoke).toHaveBeenLastCalledWith("save_terminal_recovery", { projectPath: "/p", sessionId: "s-1", snapshot });
    });

    it.each<[string, unknown, unknown]>([
        ["no saved screen", null, null],
        ["a saved screen", snapshot, snapshot],
    ])("reads %s", async (_name, stored, expected) => {
        bridge.invoke.mockResolvedValueOnce(stored);
        await expect(readTerminalRecovery("/p", "s-1")).resolves.toEqual(expected);
        expect(bridge.invoke).toHaveBeenLastCalledWith("read_terminal_recovery", { projectPath: "/p", sessionId: "s-1" });
    });

    it("refuses a stored screen that breaks the rules", async () => {
        bridge.invoke.mockResolvedValueOnce({ ...snapshot, cols: 5000 });
        await expect(readTerminalRecovery("/p", "s-1")).rejects.toThrow("Invalid runner output snapshot");
    });
});

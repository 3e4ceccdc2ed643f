// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../../i18n";
import { installBrowserStubs } from "../../../../testing/browserStubs";

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock("../../../../bridge", () => ({ invoke: bridge.invoke }));

import AgentsPage from "../AgentsPage";
import { AGENT_REGISTRY } from "./agentRegistry";

const inspection = AGENT_REGISTRY.map((entry) => ({
    id: entry.id,
    name: entry.displayName,
    command: entry.command,
    installed: entry.id === "codex",
    checkedAt: 1_700_000_000_000,
    version: entry.id === "codex" ? "codex-cli 0.46.0" : null,
    executablePath: entry.id === "codex" ? "/usr/local/bin/codex" : null,
}));

const writeText = vi.fn(async (_text: string) => undefined);

beforeAll(() => {
    initI18n();
    installBrowserStubs();
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});

beforeEach(() => {
    localStorage.clear();
    bridge.invoke.mockImplementation(async (command: string) => {
        if (command === "inspect_agent_clis") return inspection;
        if (command === "check_agent_latest_version") return "0.47.0";
        return null;
    });
});

afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
    writeText.mockClear();
});

describe("the agents page", () => {
    it("copies an install command to the clipboard and never runs anything", async () => {
        render(<AgentsPage navigate={vi.fn()} />);
        const codex = await waitFor(() => {
            const card = document.querySelector<HTMLElement>('[data-agent-card="codex"]');
            expect(card?.getAttribute("data-installed")).toBe("true");
            return card!;
        });
        await waitFor(() => expect(within(codex).getByText(/0\.47\.0/)).toBeTruthy());
        const install = within(codex).getAllByRole("button", { name: /.+/ }).find((button) => button.closest('[data-command-kind="install"]'));
        fireEvent.click(install!);
        await waitFor(() => expect(writeText).toHaveBeenCalledWith("npm install -g @openai/codex"));

        const called = new Set(bridge.invoke.mock.calls.map((call) => call[0] as string));
        for (const command of called) expect(["inspect_agent_clis", "check_agent_latest_version", "get_claude_rate_limits"]).toContain(command);
        expect(screen.getByText((_, element) => element?.getAttribute("data-agents-detected") === "" && /1 \/ 6/.test(element.textContent ?? ""))).toBeTruthy();
    });

    it("offers Linux shell commands only", () => {
        for (const entry of AGENT_REGISTRY) {
            expect(entry.installCommands.length).toBeGreaterThan(0);
            for (const { shell, command } of entry.installCommands) {
                expect(shell).toBe("bash");
                expect(command).not.toMatch(/\b(irm|iex|powershell|\.cmd)\b/i);
            }
        }
        expect(AGENT_REGISTRY.map((entry) => entry.id)).toEqual(["claude", "codex", "antigravity", "opencode", "qoder", "pi"]);
    });
});

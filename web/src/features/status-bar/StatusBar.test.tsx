// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(async () => null) }));

import { initI18n } from "../../i18n";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import { AGENT_IDS } from "../../agents/agentProfiles";
import { StatusBar, type AgentChipInspection } from "./StatusBar";

beforeAll(() => {
    initI18n();
});

afterEach(cleanup);

const result = (codexVersion: string | null): AgentCliInfo[] =>
    AGENT_IDS.map((id) => ({ id, name: id, command: id, installed: id === "codex", version: id === "codex" ? codexVersion : null, executablePath: null, checkedAt: 0, error: null }));

function chipVersionShown(): string | null {
    return document.querySelector("[data-status-agent-version]")?.textContent ?? null;
}

describe("the status bar's agent chip", () => {
    it("shows the stored version and refreshes the cache once, unforced", async () => {
        const inspection: AgentChipInspection = { stored: () => result("codex-cli 0.9.1"), get: vi.fn(async () => result("codex-cli 0.9.1")) };
        await act(async () => {
            render(<StatusBar activeSessionAgentId="codex" focusedTabKind="session" defaultAgentId={null} inspection={inspection} />);
        });
        expect(chipVersionShown()).toBe("v0.9.1");
        expect(inspection.get).toHaveBeenCalledTimes(1);
        expect(inspection.get).toHaveBeenCalledWith({ force: false });
    });

    it("tries one forced inspection when no version is found, and no more", async () => {
        const get = vi.fn(async (_options: { force?: boolean } = {}) => result(null));
        await act(async () => {
            render(<StatusBar activeSessionAgentId="codex" focusedTabKind="session" defaultAgentId={null} inspection={{ stored: () => null, get }} />);
        });
        expect(get.mock.calls.map(([options]) => options?.force)).toEqual([false, true]);
        expect(chipVersionShown()).toBeNull();
        expect(document.querySelector("[data-status-agent]")?.getAttribute("data-status-agent")).toBe("codex");
    });

    it("takes the version the forced inspection finds", async () => {
        const get = vi.fn(async ({ force }: { force?: boolean } = {}) => result(force ? "0.10.0" : null));
        await act(async () => {
            render(<StatusBar activeSessionAgentId={null} focusedTabKind={null} defaultAgentId="codex" inspection={{ stored: () => null, get }} />);
        });
        expect(chipVersionShown()).toBe("v0.10.0");
    });
});

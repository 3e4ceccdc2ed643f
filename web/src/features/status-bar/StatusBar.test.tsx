// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(async () => null), listen: vi.fn(async () => () => {}) }));

import { initI18n } from "../../i18n";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import { AGENT_IDS } from "../../agents/agentProfiles";
import { StatusBar, type AgentChipInspection } from "./StatusBar";
import { UsageViewStore } from "./usageViewStore";
import { formatResetTime } from "./usageView";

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

describe("the status bar's usage chip", () => {
    const store = (snapshot: unknown) =>
        new UsageViewStore({
            invoke: vi.fn(async () => snapshot),
            listen: async () => () => {},
            now: () => 0,
            setTimer: () => 0,
            clearTimer: () => {},
            visible: () => true,
        });
    const inspection: AgentChipInspection = { stored: () => result("1.0"), get: async () => result("1.0") };

    it("draws a ring per window and shows reset time, plan and stale mark in the popover", async () => {
        const resetsAt = 1_900_000_000_000;
        const usage = store({
            status: "error",
            error: "RPC timeout",
            planType: "chatgpt_plus",
            updatedAt: Date.now(),
            checkedAt: 1,
            quotaWindows: [
                { id: "codex:primary", usedPercent: 30, windowMinutes: 300, resetsAt },
                { id: "codex:secondary", usedPercent: 95, windowMinutes: 10080, resetsAt: null },
            ],
        });
        await act(async () => {
            render(<StatusBar activeSessionAgentId="codex" activeSessionId="s1" focusedTabKind="session" defaultAgentId={null} inspection={inspection} usageStore={usage} />);
        });
        const rings = [...document.querySelectorAll("[data-usage-ring]")].map((ring) => ring.getAttribute("data-remaining"));
        expect(rings).toEqual(["70", "5"]);
        await act(async () => {
            (document.querySelector("[data-usage-chip]") as HTMLButtonElement).click();
        });
        const popover = document.querySelector("[data-usage-popover]")?.textContent ?? "";
        expect(popover).toContain(formatResetTime(resetsAt));
        expect(popover).toContain("ChatGPT Plus");
        expect(document.querySelector("[data-usage-stale]")).not.toBeNull();
    });

    it("is suspended while a file tab has focus", async () => {
        const usage = store({ status: "ok", checkedAt: 1, session: { usedPercent: 1 } });
        await act(async () => {
            render(<StatusBar activeSessionAgentId="codex" focusedTabKind="file" defaultAgentId={null} inspection={inspection} usageStore={usage} />);
        });
        expect(document.querySelector("[data-status-usage]")).toBeNull();
    });
});

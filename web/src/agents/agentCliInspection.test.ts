import { describe, expect, it, vi } from "vitest";

vi.mock("../bridge", () => ({ invoke: vi.fn() }));

import { MemoryStorage } from "../testing/memoryStorage";
import { STORAGE_KEYS } from "../storage/storageKeys";
import { AgentCliInspection, displayVersion, INSPECTION_MAX_AGE_MS, parseInspection, REGISTRY_OUT_OF_SYNC } from "./agentCliInspection";
import { AGENT_IDS } from "./agentProfiles";

const NOW = 1_800_000_000_000;

function answer(patch: (entry: Record<string, unknown>, index: number) => Record<string, unknown> = (entry) => entry): Record<string, unknown>[] {
    return AGENT_IDS.map((id, index) => patch({ id, name: id, command: id, installed: index % 2 === 0, version: index % 2 === 0 ? "1.0.0" : null, executablePath: null, checkedAt: NOW - index, error: null }, index));
}

function inspection(inspect: () => Promise<unknown>, storage = new MemoryStorage(), now = NOW) {
    return { storage, wrapper: new AgentCliInspection({ inspect, storage: () => storage, now: () => now }) };
}

describe("the agents' inspection", () => {
    it("takes an answer listing each of the six agents once, in registry order", () => {
        const shuffled = answer().reverse();
        expect(parseInspection(shuffled)?.map((entry) => entry.id)).toEqual(AGENT_IDS);
    });

    it.each<[string, unknown]>([
        ["a missing agent", answer().slice(1)],
        ["an agent twice", answer((entry, index) => (index === 1 ? { ...entry, id: "claude" } : entry))],
        ["an unknown agent", answer((entry, index) => (index === 0 ? { ...entry, id: "gemini" } : entry))],
        ["installed as text", answer((entry, index) => (index === 0 ? { ...entry, installed: "yes" } : entry))],
        ["no checkedAt", answer((entry, index) => (index === 2 ? { ...entry, checkedAt: undefined } : entry))],
        ["no name", answer((entry, index) => (index === 3 ? { ...entry, name: null } : entry))],
        ["not a list", { claude: true }],
    ])("refuses %s", async (_case, value) => {
        expect(parseInspection(value)).toBeNull();
        const { wrapper, storage } = inspection(async () => value);
        await expect(wrapper.get()).rejects.toThrow(REGISTRY_OUT_OF_SYNC);
        expect(storage.getItem(STORAGE_KEYS.agentCliInspection)).toBeNull();
    });

    it("reuses the stored answer for 5 hours from its oldest check, and a forced refresh inspects", async () => {
        const inspect = vi.fn(async () => answer());
        const { wrapper, storage } = inspection(inspect);
        await wrapper.get();
        expect(inspect).toHaveBeenCalledTimes(1);
        expect(JSON.parse(storage.getItem(STORAGE_KEYS.agentCliInspection)!)).toHaveLength(6);
        await wrapper.get();
        expect(inspect).toHaveBeenCalledTimes(1);
        await wrapper.get({ force: true });
        expect(inspect).toHaveBeenCalledTimes(2);
        // The oldest entry (checked 5 ms before NOW) decides the age.
        const later = new AgentCliInspection({ inspect, storage: () => storage, now: () => NOW - 5 + INSPECTION_MAX_AGE_MS });
        await later.get();
        expect(inspect).toHaveBeenCalledTimes(3);
    });

    it("shares one inspection in flight", async () => {
        let finish: (value: unknown) => void = () => undefined;
        const inspect = vi.fn(() => new Promise<unknown>((resolve) => (finish = resolve)));
        const { wrapper } = inspection(inspect);
        const both = Promise.all([wrapper.get(), wrapper.get({ force: true })]);
        finish(answer());
        const [first, second] = await both;
        expect(inspect).toHaveBeenCalledTimes(1);
        expect(first).toBe(second);
    });

    it.each([
        ["2.1.3 (Claude Code)", "v2.1.3"],
        ["codex-cli 0.50.0", "v0.50.0"],
        ["v1.2.3-beta.2", "v1.2.3-beta.2"],
        ["opencode(1.0.10)", "v1.0.10"],
        ["build1.2.3", "build1.2.3"],
        ["  nightly  ", "nightly"],
    ])("shows the version text %j as %j", (text, shown) => {
        expect(displayVersion(text)).toBe(shown);
    });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(async () => null) }));

import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { DEFAULT_AGENT_PERMISSIONS, withPermissions, type AgentPermissionDefaults } from "../../agents/agentPermissions";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import { AGENT_IDS, type AgentId } from "../../agents/agentProfiles";
import { STORAGE_KEYS } from "../../storage/storageKeys";
import { installBrowserStubs } from "../../testing/browserStubs";
import { NewSessionDialog, type NewSessionCreateRequest, type NewSessionDialogDeps } from "./NewSessionDialog";
import { openAgentSettingsPage } from "./NewSessionHost";
import type { QuotaAgent } from "./launcherQuota";

const SESSION = "5f0a1c2e-8d7b-4e3a-9c1d-2b3a4c5d6e7f";
const OPENED_AT = new Date(2026, 11, 16, 14, 3, 9).getTime();

beforeAll(async () => {
    initI18n();
    await changeInterfaceLanguage("en-US");
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    vi.useRealTimers();
});

function inspectionOf(installed: readonly AgentId[]): AgentCliInfo[] {
    return AGENT_IDS.map((id) => ({
        id,
        name: id === "codex" ? "Codex" : id,
        command: id,
        installed: installed.includes(id),
        version: installed.includes(id) ? `${id} 1.2.3` : null,
        executablePath: null,
        checkedAt: 0,
        error: null,
    }));
}

interface Setup {
    installed?: readonly AgentId[];
    stored?: AgentCliInfo[] | null;
    get?: () => Promise<AgentCliInfo[]>;
    defaultAgentId?: AgentId | null;
    quotas?: Partial<Record<QuotaAgent, unknown>>;
    permissions?: AgentPermissionDefaults;
    onCreate?: (request: NewSessionCreateRequest) => Promise<unknown>;
    claudeSessionId?: string | null;
}

function renderDialog(setup: Setup = {}) {
    const result = inspectionOf(setup.installed ?? ["claude", "codex", "antigravity", "qoder"]);
    const readQuota = vi.fn(async (agent: QuotaAgent) => {
        return setup.quotas?.[agent] ?? { status: "unavailable" };
    });
    const copy = vi.fn(async () => undefined);
    const deps: NewSessionDialogDeps = {
        inspection: { stored: () => setup.stored ?? null, get: setup.get ?? (async () => result) },
        readQuota,
        copy,
        newId: () => SESSION,
        now: () => OPENED_AT,
    };
    const onCreate = vi.fn(setup.onCreate ?? (async () => null));
    const onClose = vi.fn();
    const onOpenAgentSettings = vi.fn();
    render(
        <NewSessionDialog
            open
            opening={1}
            projectPath="/work/p"
            claudeSessionId={setup.claudeSessionId ?? null}
            defaultAgentId={setup.defaultAgentId === undefined ? "codex" : setup.defaultAgentId}
            permissionDefaults={setup.permissions ?? DEFAULT_AGENT_PERMISSIONS}
            deps={deps}
            onCreate={onCreate}
            onOpenAgentSettings={onOpenAgentSettings}
            onClose={onClose}
        />,
    );
    return { readQuota, copy, onCreate, onClose, onOpenAgentSettings };
}

const agentCard = (id: AgentId) => document.querySelector(`[data-agent-id="${id}"]`) as HTMLElement | null;
const createButton = () => document.querySelector('[data-action="create-session"]') as HTMLButtonElement;
const previewLine = () => document.querySelector("[data-command-line]")?.textContent ?? null;
const checkedAgents = () => [...document.querySelectorAll('[role="radio"][aria-checked="true"]')].map((element) => element.getAttribute("data-agent-id"));

async function selectOption(value: string) {
    const select = document.querySelector("[data-launch-option]") as HTMLSelectElement;
    await act(async () => {
        fireEvent.change(select, { target: { value } });
    });
}

describe("the new-session dialog's agents", () => {
    it("offers only installed agents, with their versions, and preselects the default agent", async () => {
        renderDialog({ installed: ["codex", "pi"], defaultAgentId: "codex" });
        await waitFor(() => expect(agentCard("codex")).not.toBeNull());
        expect(agentCard("claude")).toBeNull();
        expect(agentCard("pi")?.textContent).toContain("v1.2.3");
        expect(checkedAgents()).toEqual(["codex"]);
        expect(createButton().disabled).toBe(false);
    });

    it("with the default agent not installed selects nothing and keeps Create disabled until one is chosen", async () => {
        const { onCreate } = renderDialog({ installed: ["claude", "codex"], defaultAgentId: "antigravity" });
        await waitFor(() => expect(agentCard("codex")).not.toBeNull());
        expect(agentCard("antigravity")).toBeNull();
        expect(checkedAgents()).toEqual([]);
        expect(createButton().disabled).toBe(true);
        expect(previewLine()).toBeNull();
        fireEvent.click(createButton());
        expect(onCreate).not.toHaveBeenCalled();
        fireEvent.click(agentCard("codex")!);
        expect(checkedAgents()).toEqual(["codex"]);
        expect(createButton().disabled).toBe(false);
    });

    it.each<[string, Setup, string]>([
        ["detecting while nothing is stored", { get: () => new Promise<AgentCliInfo[]>(() => undefined) }, "Detecting installed agents…"],
        ["a failed detection without a stored result", { get: async () => Promise.reject(new Error("boom")) }, "Could not detect which agents are installed"],
        ["no installed agent", { installed: [] }, "No installed agent was found"],
    ])("says so for %s", async (_case, setup, text) => {
        renderDialog(setup);
        await screen.findByText(text);
        expect(createButton().disabled).toBe(true);
    });

    it("shows the stored inspection at once and keeps Create disabled while the fresh one runs", async () => {
        let finish: (value: AgentCliInfo[]) => void = () => undefined;
        renderDialog({ stored: inspectionOf(["codex"]), get: () => new Promise((resolve) => (finish = resolve)) });
        expect(agentCard("codex")).not.toBeNull();
        expect(createButton().disabled).toBe(true);
        await act(async () => finish(inspectionOf(["codex", "qoder"])));
        expect(agentCard("qoder")).not.toBeNull();
        expect(createButton().disabled).toBe(false);
    });

    it("moves through the agents with Alt+Left and Alt+Right, wrapping around", async () => {
        renderDialog({ installed: ["claude", "codex", "qoder"], defaultAgentId: "codex" });
        await waitFor(() => expect(checkedAgents()).toEqual(["codex"]));
        await waitFor(() => expect((["claude", "codex", "qoder"] as const).every((id) => agentCard(id) !== null)).toBe(true));
        const dialog = document.querySelector("[data-new-session-dialog]")!;
        const press = (key: string) => fireEvent.keyDown(dialog, { key, altKey: true });
        press("ArrowRight");
        await waitFor(() => expect(checkedAgents()).toEqual(["qoder"]));
        press("ArrowRight");
        await waitFor(() => expect(checkedAgents()).toEqual(["claude"]));
        press("ArrowLeft");
        await waitFor(() => expect(checkedAgents()).toEqual(["qoder"]));
    });
});

describe("the new-session dialog's quotas", () => {
    it("shows a ring only for ok snapshots and reads Claude's only with a Claude session", async () => {
        const { readQuota } = renderDialog({
            quotas: { codex: { status: "ok", quotaWindows: [{ usedPercent: 30 }] }, qoder: { status: "error", totalUsagePercentage: 10 }, antigravity: { status: "ok", windows: [{ remainingPercent: 55 }] } },
        });
        await waitFor(() => expect(agentCard("codex")?.querySelector("[data-quota]")?.getAttribute("data-quota")).toBe("70"));
        expect(agentCard("antigravity")?.querySelector("[data-quota]")?.getAttribute("data-quota")).toBe("55");
        expect(agentCard("qoder")?.querySelector("[data-quota]")).toBeNull();
        expect(agentCard("claude")?.querySelector("[data-quota]")).toBeNull();
        expect(readQuota.mock.calls.map(([agent]) => agent).sort()).toEqual(["antigravity", "codex", "qoder"]);
    });
});

describe("the new-session dialog's option and preview", () => {
    it("Antigravity's plan mode changes the preview's mode argument, and inherit removes it", async () => {
        renderDialog({ defaultAgentId: "antigravity" });
        await waitFor(() => expect(previewLine()).toBe("agy"));
        await selectOption("plan");
        expect(previewLine()).toBe("agy --mode plan");
        await selectOption("inherit");
        expect(previewLine()).toBe("agy");
    });

    it("Claude's preview names the session that Create starts, and carries the chosen effort", async () => {
        const { onCreate } = renderDialog({ defaultAgentId: "claude" });
        await waitFor(() => expect(previewLine()).toBe(`claude --session-id ${SESSION}`));
        await selectOption("max");
        expect(previewLine()).toBe(`claude --effort max --session-id ${SESSION}`);
        await act(async () => fireEvent.click(createButton()));
        expect(onCreate).toHaveBeenCalledWith(expect.objectContaining({ sessionId: SESSION, agentId: "claude", permissions: expect.objectContaining({ claude: { skipPermissions: false, effort: "max" } }) }));
    });

    it("copies the preview and marks it copied for 1.5 s", async () => {
        const { copy } = renderDialog({ defaultAgentId: "codex" });
        await waitFor(() => expect(previewLine()).toBe("codex"));
        vi.useFakeTimers();
        await act(async () => fireEvent.click(document.querySelector("[data-command-preview]")!));
        expect(copy).toHaveBeenCalledWith("codex");
        expect(screen.getByText("Command copied")).toBeTruthy();
        await act(async () => vi.advanceTimersByTime(1400));
        expect(screen.queryByText("Command copied")).not.toBeNull();
        await act(async () => vi.advanceTimersByTime(200));
        expect(screen.queryByText("Command copied")).toBeNull();
    });

    it.each<[string, AgentPermissionDefaults, AgentId, string]>([
        ["manual", DEFAULT_AGENT_PERMISSIONS, "codex", "Manual: permissions are asked for"],
        ["yolo", withPermissions(DEFAULT_AGENT_PERMISSIONS, { codex: { yolo: true } }), "codex", "Yolo: permission checks are skipped"],
    ])("shows the %s indicator, which opens the agents settings", async (_case, permissions, agent, text) => {
        const { onOpenAgentSettings } = renderDialog({ permissions, defaultAgentId: agent });
        fireEvent.click(await screen.findByText(text));
        expect(onOpenAgentSettings).toHaveBeenCalledTimes(1);
    });

    it("asks the settings panel for its agents page", () => {
        const seen: string[] = [];
        const onNavigate = () => seen.push(window.sessionStorage.getItem(STORAGE_KEYS.settingsPendingPage) ?? "");
        window.addEventListener("settings:navigate", onNavigate);
        const openTab = vi.fn(() => seen.push("tab"));
        openAgentSettingsPage(openTab);
        window.removeEventListener("settings:navigate", onNavigate);
        expect(seen).toEqual(["tab", "agents"]);
    });
});

describe("the new-session dialog's name and Create", () => {
    const editName = async (text: string, key: "Enter" | "Escape") => {
        fireEvent.click(document.querySelector("[data-session-name]")!);
        const input = document.querySelector("[data-session-name-input]") as HTMLInputElement;
        fireEvent.change(input, { target: { value: text } });
        fireEvent.keyDown(input, { key });
    };
    const shownName = () => document.querySelector("[data-session-name]")?.textContent;

    it.each<[string, string, "Enter" | "Escape", string, "manual" | "default"]>([
        ["a blank name on Enter keeps the default", "   ", "Enter", "Codex 14:03:09", "default"],
        ["a typed name on Enter is kept, trimmed", "  review the parser ", "Enter", "review the parser", "manual"],
        ["Escape discards the typed text", "discarded", "Escape", "Codex 14:03:09", "default"],
    ])("%s", async (_case, text, key, name, titleSource) => {
        const { onCreate, onClose } = renderDialog({ defaultAgentId: "codex" });
        await waitFor(() => expect(shownName()).toBe("Codex 14:03:09"));
        await editName(text, key);
        expect(shownName()).toBe(name);
        // Enter on the dialog creates.
        await act(async () => fireEvent.keyDown(document.querySelector("[data-new-session-dialog]")!, { key: "Enter" }));
        expect(onCreate).toHaveBeenCalledTimes(1);
        expect(onCreate.mock.calls[0]![0]).toMatchObject({ name, titleSource, agentId: "codex" });
        expect(onClose).toHaveBeenCalled();
    });

    it("creates once: a second press is ignored until the creation ends", async () => {
        let finish: () => void = () => undefined;
        const { onCreate, onClose } = renderDialog({ defaultAgentId: "codex", onCreate: () => new Promise<void>((resolve) => (finish = resolve)) });
        await waitFor(() => expect(createButton().disabled).toBe(false));
        fireEvent.click(createButton());
        fireEvent.click(createButton());
        fireEvent.keyDown(document.querySelector("[data-new-session-dialog]")!, { key: "Enter" });
        expect(onCreate).toHaveBeenCalledTimes(1);
        await act(async () => finish());
        expect(onClose).toHaveBeenCalledTimes(1);
    });
});

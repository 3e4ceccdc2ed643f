// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { IndexTaskChipView } from "./IndexTaskChip";
import type { SearchIndexCommands } from "./searchIndexCommands";
import type { ProjectSearchIndexStatus, SearchIndexStorageStatus } from "./searchIndexModel";
import { SearchIndexPageView } from "./SearchIndexPage";
import { status } from "./searchIndexTesting";

function fakeCommands(initial: ProjectSearchIndexStatus) {
    let handler: ((s: ProjectSearchIndexStatus) => void) | null = null;
    const storage: SearchIndexStorageStatus = { cacheRoot: "/cache/search-index", quotaBytes: 5 * 1_073_741_824, usedBytes: 0, projectCount: 0 };
    const commands: SearchIndexCommands = {
        status: vi.fn(async () => initial),
        setEnabled: vi.fn(async (projectPath: string, enabled: boolean) =>
            status({ projectPath, enabled, state: enabled ? "preflight" : "disabled", backend: "scan", phase: enabled ? "discovering" : "disabled" }),
        ),
        rebuild: vi.fn(async (projectPath: string) => status({ projectPath, state: "preflight" })),
        pause: vi.fn(async (projectPath: string) => status({ projectPath, state: "paused" })),
        resume: vi.fn(async (projectPath: string) => status({ projectPath, state: "building" })),
        remove: vi.fn(async (projectPath: string) => status({ projectPath, enabled: false, state: "disabled" })),
        storage: vi.fn(async () => storage),
        setStorage: vi.fn(async (cacheRoot: string | null, quotaBytes: number) => ({ ...storage, cacheRoot: cacheRoot ?? storage.cacheRoot, quotaBytes })),
        clearCache: vi.fn(async () => storage),
        onStatus: vi.fn(async (h: (s: ProjectSearchIndexStatus) => void) => {
            handler = h;
            return () => {
                handler = null;
            };
        }),
    };
    const send = (s: ProjectSearchIndexStatus) => act(() => handler?.(s));
    return { commands, send, listening: () => handler !== null };
}

// A loaded machine renders slowly: every wait allows 30 s, every test 120 s.
configure({ asyncUtilTimeout: 30_000 });
const SLOW = { timeout: 120_000 };
beforeAll(() => {
    initI18n();
    installBrowserStubs();
});
afterEach(cleanup);

const stateShown = () => document.querySelector("[data-index-state]")?.getAttribute("data-index-state");

describe("the search index page", () => {
    it("switches indexing on and follows the build through its events, for this project only", SLOW, async () => {
        const fake = fakeCommands(status({ projectPath: "/work/App", enabled: false, state: "disabled" }));
        render(<SearchIndexPageView commands={fake.commands} projectPath="/work/App" />);
        await waitFor(() => expect(stateShown()).toBe("disabled"));
        await waitFor(() => expect(fake.listening()).toBe(true));
        fireEvent.click(document.querySelector("[data-index-switch]")!);
        await waitFor(() => expect(stateShown()).toBe("preflight"));
        expect(fake.commands.setEnabled).toHaveBeenCalledWith("/work/App", true);
        // Another project (letter case differs: another folder on Linux) changes nothing.
        fake.send(status({ projectPath: "/work/app", state: "failed" }));
        expect(stateShown()).toBe("preflight");
        fake.send(status({ projectPath: "/work/App", state: "building", processedFiles: 2, totalFiles: 4 }));
        expect(stateShown()).toBe("building");
        // While building, rebuild and delete wait; pause is offered.
        expect(document.querySelector("[data-index-rebuild]")).toHaveProperty("disabled", true);
        fireEvent.click(document.querySelector("[data-index-pause]")!);
        await waitFor(() => expect(stateShown()).toBe("paused"));
        fireEvent.click(document.querySelector("[data-index-resume]")!);
        await waitFor(() => expect(stateShown()).toBe("building"));
        fake.send(status({ projectPath: "/work/App", state: "ready" }));
        expect(stateShown()).toBe("ready");
        await waitFor(() => expect(fake.commands.storage).toHaveBeenCalledTimes(2));
    });

    it("saves the quota in bytes and refuses what cannot be entered", SLOW, async () => {
        const fake = fakeCommands(status());
        render(<SearchIndexPageView commands={fake.commands} projectPath="/work/App" />);
        const field = await waitFor(() => {
            const input = document.querySelector<HTMLInputElement>("[data-index-quota] input, input[data-index-quota]");
            expect(input?.value).toBe("5.00");
            return input!;
        });
        fireEvent.change(field, { target: { value: "0.3" } });
        expect(document.querySelector("[data-index-save-quota]")).toHaveProperty("disabled", true);
        fireEvent.change(field, { target: { value: "0.25" } });
        fireEvent.click(document.querySelector("[data-index-save-quota]")!);
        await waitFor(() => expect(fake.commands.setStorage).toHaveBeenCalledWith("/cache/search-index", 268_435_456));
    });

    it("asks for a project first", SLOW, () => {
        const fake = fakeCommands(status());
        render(<SearchIndexPageView commands={fake.commands} projectPath={null} />);
        expect(document.querySelector("[data-index-open-project-first]")).not.toBeNull();
        expect(fake.commands.status).not.toHaveBeenCalled();
    });
});

describe("the status bar's index task", () => {
    it("shows a running build with its progress and goes when the index is ready", SLOW, async () => {
        const fake = fakeCommands(status({ state: "building", processedFiles: 1, totalFiles: 4 }));
        const presence: boolean[] = [];
        render(<IndexTaskChipView commands={fake.commands} projectPath="/work/App" onPresence={(present) => presence.push(present)} />);
        await waitFor(() => expect(document.querySelector("[data-status-index-percent]")?.textContent).toBe(" 25%"));
        await waitFor(() => expect(fake.listening()).toBe(true));
        fake.send(status({ projectPath: "/work/other", state: "ready" }));
        expect(document.querySelector("[data-status-index-task]")?.getAttribute("data-status-index-task")).toBe("building");
        fake.send(status({ state: "ready" }));
        expect(document.querySelector("[data-status-index-task]")).toBeNull();
        // The status bar hears whether the task is there (for the concurrent-tasks note).
        await waitFor(() => expect(presence.at(-1)).toBe(false));
        expect(presence).toContain(true);
    });

    it("shows an index whose status cannot be read", SLOW, async () => {
        const fake = fakeCommands(status());
        fake.commands.status = vi.fn(async () => {
            throw "Project directory does not exist";
        });
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        render(<IndexTaskChipView commands={fake.commands} projectPath="/work/App" />);
        await waitFor(() => expect(document.querySelector("[data-status-index-task]")?.getAttribute("data-status-index-task")).toBe("unavailable"));
        warn.mockRestore();
    });
});

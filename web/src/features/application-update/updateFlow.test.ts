import { describe, expect, it, vi } from "vitest";
import { ApplicationUpdateFlow, CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, NO_VERIFIED_DOWNLOAD, PENDING_UPDATE_VERSION_KEY, formatBytes, parseFoundUpdate, progressAfter, progressShowsChange, type UpdateFlowDeps } from "./updateFlow";
import { badgeOf, dialogButtonOf, showsManualLinks } from "./updateView";
import { checkWithToasts, UPDATE_TOAST_KEY } from "./manualCheck";
import type { DownloadEvent } from "./updateCommands";

const UNSUPPORTED = "Installing updates is not supported on this platform";

function memoryStorage() {
    const items = new Map<string, string>();
    return {
        items,
        getItem: (key: string) => items.get(key) ?? null,
        setItem: (key: string, value: string) => void items.set(key, value),
        removeItem: (key: string) => void items.delete(key),
        key: (index: number) => [...items.keys()][index] ?? null,
        get length() {
            return items.size;
        },
    };
}

const found = (version = "1.9.0", alternate: [number, string] | null = [2, "mirror.example"]) => ({
    rid: 1,
    host: "github.com",
    alternate,
    currentVersion: "1.8.38",
    version,
    date: null,
    body: "Notes",
    rawJson: {},
});

interface Harness {
    flow: ApplicationUpdateFlow;
    deps: UpdateFlowDeps & { check: ReturnType<typeof vi.fn>; download: ReturnType<typeof vi.fn>; install: ReturnType<typeof vi.fn>; close: ReturnType<typeof vi.fn>; log: ReturnType<typeof vi.fn> };
    storage: ReturnType<typeof memoryStorage>;
    timers: { callback: () => void; ms: number }[];
}

function harness(overrides: Partial<UpdateFlowDeps> = {}): Harness {
    const storage = memoryStorage();
    const timers: { callback: () => void; ms: number }[] = [];
    const deps = {
        check: vi.fn(async () => found()),
        // This platform's updater: no installer, so every download fails at once.
        download: vi.fn(async () => {
            throw UNSUPPORTED;
        }),
        install: vi.fn(async () => undefined),
        close: vi.fn(async () => undefined),
        proxySettings: () => ({ mode: "disabled", customProxyUrl: "", noProxy: "localhost,127.0.0.1,::1" }),
        saveSettings: vi.fn(async () => undefined),
        storage: () => storage,
        log: vi.fn(),
        setTimeout: (callback: () => void, ms: number) => {
            timers.push({ callback, ms });
            return timers.length;
        },
        clearTimeout: vi.fn(),
        ...overrides,
    } as Harness["deps"];
    return { flow: new ApplicationUpdateFlow(deps), deps, storage, timers };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the update check", () => {
    it("finds an update, downloads it from each source in turn, and on this platform ends in the download error", async () => {
        const { flow, deps } = harness();
        expect(await flow.check({ manual: false })).toBe("available");
        await settle();
        expect(deps.check).toHaveBeenCalledWith({ mode: "disabled", customProxyUrl: "", noProxy: "localhost,127.0.0.1,::1" });
        expect(deps.download.mock.calls.map((call) => call[0])).toEqual([1, 2]);
        expect(flow.state).toMatchObject({
            phase: "error",
            errorStage: "download",
            availableVersion: "1.9.0",
            releaseNotes: "Notes",
            error: `github.com: ${UNSUPPORTED}\nmirror.example: ${UNSUPPORTED}`,
            modalOpen: false,
        });
        // The dialog then offers the manual downloads, and the badge says the update failed.
        expect(showsManualLinks(flow.state.phase, flow.state.errorStage)).toBe(true);
        expect(badgeOf(flow.state)?.kind).toBe("failed");
        expect(dialogButtonOf(flow.state)).toMatchObject({ key: "updater.retry", disabled: false, action: "retry" });
        expect(flow.inProgress()).toBe(false);
    });

    it("a primary source that fails and an alternate that succeeds end ready, with the alternate installed", async () => {
        const { flow, deps, storage } = harness({
            download: vi.fn(async (rid: number, onEvent: (event: DownloadEvent) => void) => {
                if (rid === 1) throw "connection reset";
                onEvent({ event: "Started", data: { contentLength: 1000 } });
                onEvent({ event: "Progress", data: { chunkLength: 400 } });
                onEvent({ event: "Finished" });
            }),
        });
        await flow.check({ manual: true });
        await settle();
        expect(flow.state).toMatchObject({ phase: "ready", percent: 100, downloadedBytes: 1000, totalBytes: 1000, error: null, modalOpen: true });
        await flow.install();
        expect(deps.saveSettings).toHaveBeenCalled();
        expect(deps.install).toHaveBeenCalledWith(2);
        expect(storage.items.get(PENDING_UPDATE_VERSION_KEY)).toBe("1.9.0");
    });

    it("a failed install removes the pending version and returns to ready with the error; without a download it never installs", async () => {
        const { flow, deps, storage } = harness({
            download: vi.fn(async () => undefined),
            install: vi.fn(async () => {
                throw "the installer exited with 1";
            }),
        });
        await flow.check({ manual: false });
        await settle();
        await flow.install();
        expect(storage.items.has(PENDING_UPDATE_VERSION_KEY)).toBe(false);
        expect(flow.state).toMatchObject({ phase: "ready", errorStage: "install", error: "the installer exited with 1" });
        expect(deps.log).toHaveBeenCalledWith("Failed to install application update:", "the installer exited with 1");

        const undownloaded = harness();
        await undownloaded.flow.check({ manual: false });
        await settle();
        await undownloaded.flow.install();
        expect(undownloaded.deps.install).not.toHaveBeenCalled();
        expect(undownloaded.flow.state).toMatchObject({ errorStage: "install", error: NO_VERIFIED_DOWNLOAD });
    });

    it("a failed automatic check is silent; a manual one opens the dialog with the check error", async () => {
        const failing = () => harness({ check: vi.fn(async () => Promise.reject("127.0.0.1: the update manifest is not valid JSON")) });
        const automatic = failing();
        expect(await automatic.flow.check({ manual: false })).toBe("error");
        expect(automatic.flow.state).toMatchObject({ phase: "idle", modalOpen: false, error: null });
        expect(automatic.deps.log).toHaveBeenCalledWith("Failed to check for application updates:", "127.0.0.1: the update manifest is not valid JSON");

        const manual = failing();
        expect(await manual.flow.check({ manual: true })).toBe("error");
        expect(manual.flow.state).toMatchObject({ phase: "error", errorStage: "check", modalOpen: true, error: "127.0.0.1: the update manifest is not valid JSON" });
        expect(showsManualLinks("error", "check")).toBe(true);
    });

    it("an answer that is no update record counts as a failed check", async () => {
        for (const answer of [{ version: "1.9.0" }, { rid: "1", version: "1.9.0" }, { rid: 1, version: "" }, "garbage", 7]) {
            const { flow } = harness({ check: vi.fn(async () => answer) });
            expect(await flow.check({ manual: true }), JSON.stringify(answer)).toBe("error");
            expect(flow.state.errorStage).toBe("check");
        }
    });

    it("no update resets to idle; a new update closes the handles of the one it replaces", async () => {
        const { flow, deps } = harness({ check: vi.fn(async () => null) });
        expect(await flow.check({ manual: false })).toBe("up-to-date");
        expect(flow.state.phase).toBe("idle");

        const replacing = harness();
        await replacing.flow.check({ manual: false });
        await settle();
        replacing.deps.check.mockResolvedValueOnce({ ...found("2.0.0", null), rid: 5 });
        replacing.deps.close.mockRejectedValueOnce("resource id 1 is invalid");
        await replacing.flow.check({ manual: false });
        await settle();
        expect(replacing.deps.close.mock.calls.map((call) => call[0])).toEqual([1, 2]);
        expect(replacing.deps.log).toHaveBeenCalledWith("Failed to close superseded application update:", "resource id 1 is invalid");
        expect(replacing.flow.state.availableVersion).toBe("2.0.0");
        expect(deps.close).not.toHaveBeenCalled();
    });

    it("while an update is known and on its way a check only answers available; a second check waits for the first", async () => {
        let finish: (value: unknown) => void = () => undefined;
        const { flow, deps } = harness({ check: vi.fn(() => new Promise((resolve) => (finish = resolve))), download: vi.fn(() => new Promise<void>(() => undefined)) });
        const first = flow.check({ manual: false });
        const second = flow.check({ manual: true });
        finish(found());
        expect(await first).toBe("available");
        expect(await second).toBe("available");
        expect(flow.state).toMatchObject({ phase: "downloading", modalOpen: true });
        expect(flow.inProgress()).toBe(true);
        expect(await flow.check({ manual: false })).toBe("available");
        expect(deps.check).toHaveBeenCalledTimes(1);
        // One download at a time.
        void flow.download();
        expect(deps.download).toHaveBeenCalledTimes(1);
    });

    it("only the window main checks by itself: 5 s after start, then every 30 minutes", async () => {
        const project = harness();
        project.flow.startAutomaticChecks("project:3f2a");
        expect(project.timers).toEqual([]);

        const main = harness({ check: vi.fn(async () => null) });
        const stop = main.flow.startAutomaticChecks("main");
        expect(main.timers.map((timer) => timer.ms)).toEqual([FIRST_CHECK_DELAY_MS]);
        main.timers[0]!.callback();
        await settle();
        expect(main.deps.check).toHaveBeenCalledTimes(1);
        expect(main.timers.map((timer) => timer.ms)).toEqual([FIRST_CHECK_DELAY_MS, CHECK_INTERVAL_MS]);
        stop();
        main.timers[1]!.callback();
        expect(main.deps.check).toHaveBeenCalledTimes(1);
    });

    it("the manual check of any window works and tells its outcome by the one update toast", async () => {
        const toast = { info: vi.fn(), success: vi.fn(), warning: vi.fn(), error: vi.fn(), destroy: vi.fn() };
        const t = (key: string, options?: Record<string, unknown>) => (options?.version ? `${key}:${options.version}` : key);
        const upToDate = harness({ check: vi.fn(async () => null) });
        await checkWithToasts(upToDate.flow, toast, t);
        expect(toast.info).toHaveBeenCalledWith(expect.objectContaining({ key: UPDATE_TOAST_KEY, title: "settings.quickMenu.checkingForUpdate" }));
        expect(toast.success).toHaveBeenCalledWith(expect.objectContaining({ key: UPDATE_TOAST_KEY, title: "settings.quickMenu.upToDate:1.8.38" }));

        const available = harness();
        await checkWithToasts(available.flow, toast, t);
        expect(toast.destroy).toHaveBeenCalledWith(UPDATE_TOAST_KEY);
        expect(available.flow.state.modalOpen).toBe(true);
    });

    it("after a restart the window main reads the pending version once and tells of it only when it runs", () => {
        const { flow, storage } = harness();
        storage.setItem(PENDING_UPDATE_VERSION_KEY, "1.8.38");
        expect(flow.takeInstalledVersion()).toBe("1.8.38");
        expect(flow.takeInstalledVersion()).toBeNull();
        storage.setItem(PENDING_UPDATE_VERSION_KEY, "1.9.0");
        expect(flow.takeInstalledVersion()).toBeNull();
        expect(storage.items.has(PENDING_UPDATE_VERSION_KEY)).toBe(false);
    });
});

describe("download progress", () => {
    it("counts chunks against the content length, or only the size when there is none", () => {
        let progress = progressAfter({ downloadedBytes: 0, totalBytes: null, percent: null }, { event: "Started", data: { contentLength: 0 } });
        expect(progress).toEqual({ downloadedBytes: 0, totalBytes: null, percent: null });
        progress = progressAfter(progress, { event: "Progress", data: { chunkLength: 300_000 } });
        expect(progress).toEqual({ downloadedBytes: 300_000, totalBytes: null, percent: null });

        let sized = progressAfter(progress, { event: "Started", data: { contentLength: 1000 } });
        expect(sized.percent).toBe(0);
        sized = progressAfter(sized, { event: "Progress", data: { chunkLength: 1234 } });
        expect(sized.percent).toBe(100);
        expect(progressAfter({ downloadedBytes: 10, totalBytes: 1000, percent: 1 }, { event: "Finished" })).toEqual({ downloadedBytes: 1000, totalBytes: 1000, percent: 100 });
    });

    it("redraws on a new percent or a new 128 KiB step only", () => {
        const shown = { downloadedBytes: 100, totalBytes: null, percent: null };
        expect(progressShowsChange(shown, { ...shown, downloadedBytes: 131_000 })).toBe(false);
        expect(progressShowsChange(shown, { ...shown, downloadedBytes: 131_072 })).toBe(true);
        expect(progressShowsChange({ downloadedBytes: 0, totalBytes: 10_000_000, percent: 0 }, { downloadedBytes: 50, totalBytes: 10_000_000, percent: 0 })).toBe(false);
        expect(progressShowsChange({ downloadedBytes: 0, totalBytes: 100, percent: 0 }, { downloadedBytes: 1, totalBytes: 100, percent: 1 })).toBe(true);
    });

    it.each([
        [0, "en-US", "0 B"],
        [1023, "en-US", "1,023 B"],
        [1024, "en-US", "1.00 KB"],
        [10 * 1024, "en-US", "10.0 KB"],
        [1536 * 1024, "en-US", "1.50 MB"],
        [5 * 1024 ** 3, "en-US", "5.00 GB"],
        [2048 * 1024 ** 3, "en-US", "2,048.0 GB"],
        [1536, "de-DE", "1,50 KB"],
    ])("writes %d bytes in %s as %s", (bytes, locale, text) => {
        expect(formatBytes(bytes, locale)).toBe(text);
    });
});

describe("reading the check's answer", () => {
    it("turns the primary and the alternate into sources, primary first", () => {
        expect(parseFoundUpdate(null)).toBeNull();
        expect(parseFoundUpdate(found())?.sources).toEqual([
            { host: "github.com", rid: 1 },
            { host: "mirror.example", rid: 2 },
        ]);
        expect(parseFoundUpdate({ ...found(), alternate: [3] })?.sources).toHaveLength(1);
    });
});

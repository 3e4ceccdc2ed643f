// The settings life of windows against a fake application that stores fields by `changedFields`,
// numbers its saves and sends the persistent-* events to every window, as the real one does.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SettingsCommands } from "./commands";
import { createAppStore } from "../../stores/appStore";
import { createAuxiliaryDockStore } from "../../stores/auxiliaryDockStore";
import { createShortcutStore } from "../../shortcuts/shortcutStore";
import { MemoryStorage } from "../../testing/memoryStorage";
import type { ShowToast, ToastInput } from "../../toast/showToast";
import type { WindowRole } from "../../app/windowRole";
import { defaultSettings } from "./normalizeSettings";
import { createSettingsController, LOAD_ERROR_TOAST_KEY, SAVE_ERROR_TOAST_KEY, type ListenFn } from "./settingsController";
import { PersistentSettingsSync } from "./persistentSettingsSync";

type Json = Record<string, unknown>;
type Handler = (payload: unknown) => void;

class FakeApplication {
    stored: Json | null = null;
    revision = 0;
    saves: Array<{ window: string; changedFields: string[] | null; settings: Json }> = [];
    failNextSaves = 0;
    failLoad: string | null = null;
    explorerCalls: boolean[] = [];
    private readonly listeners = new Map<string, Set<Handler>>();
    /** Runs before get_persistent_settings answers (to slip an update in between). */
    beforeGetAnswer: (() => void) | null = null;

    record(): Json {
        return { ...(defaultSettings() as unknown as Json), ...this.stored };
    }

    listen: ListenFn = async <T,>(event: string, handler: (payload: T) => void) => {
        const set = this.listeners.get(event) ?? new Set<Handler>();
        this.listeners.set(event, set);
        set.add(handler as Handler);
        return () => set.delete(handler as Handler);
    };

    emit(event: string, payload: unknown): void {
        for (const handler of [...(this.listeners.get(event) ?? [])]) handler(structuredClone(payload));
    }

    commandsFor(window: string): SettingsCommands {
        return {
            initializePersistentSettings: async (legacy) => {
                if (this.failLoad !== null) throw this.failLoad;
                if (this.stored === null) this.stored = { ...(legacy ?? {}) };
                return this.record();
            },
            getPersistentSettings: async () => {
                this.beforeGetAnswer?.();
                this.beforeGetAnswer = null;
                return this.record();
            },
            savePersistentSettings: async (settings, changedFields) => {
                this.saves.push({ window, changedFields, settings: structuredClone(settings) });
                if (this.failNextSaves > 0) {
                    this.failNextSaves--;
                    throw "保存设置 theme.lightTheme 失败: disk I/O error";
                }
                const stored = this.record();
                for (const field of changedFields ?? Object.keys(settings)) stored[field] = structuredClone(settings[field]);
                this.stored = stored;
                this.revision++;
                this.publish(changedFields);
                return this.revision;
            },
            setExplorerContextMenuEnabled: async (enabled) => {
                this.explorerCalls.push(enabled);
                return null;
            },
        };
    }

    /** Another party (a settings save of a window not modelled here) stores fields. */
    storeFromElsewhere(fields: Json): void {
        this.stored = { ...this.record(), ...fields };
        this.revision++;
        this.publish(Object.keys(fields));
    }

    private publish(changedFields: string[] | null): void {
        const record = this.record();
        const settings: Json = {};
        for (const field of changedFields ?? Object.keys(record)) {
            if (["lastProjectPath", "explorerContextMenuEnabled", "terminalQuickCommands"].includes(field)) continue;
            if (field in record) settings[field] = record[field];
        }
        const revision = this.revision;
        this.emit("persistent-settings-updated", { revision, settings });
        const { lightTheme, darkTheme, themeCategory, networkProxyMode, networkCustomProxyUrl, networkNoProxy, keyboardShortcuts, voiceShortcut } = record;
        this.emit("persistent-theme-updated", { revision, lightTheme, darkTheme, themeCategory });
        this.emit("persistent-network-proxy-updated", { revision, networkProxyMode, networkCustomProxyUrl, networkNoProxy });
        this.emit("persistent-shortcuts-updated", { revision, keyboardShortcuts, voiceShortcut });
    }
}

function recordingToast() {
    const shown: Array<{ kind: string; input: ToastInput }> = [];
    const destroyed: string[] = [];
    const toast: ShowToast = {
        success: (input) => (shown.push({ kind: "success", input }), ""),
        info: (input) => (shown.push({ kind: "info", input }), ""),
        warning: (input) => (shown.push({ kind: "warning", input }), ""),
        error: (input) => (shown.push({ kind: "error", input }), ""),
        destroy: (key) => void destroyed.push(key),
    };
    return { toast, shown, destroyed };
}

function openWindow(app: FakeApplication, name: string, role: WindowRole = "main") {
    const storage = new MemoryStorage();
    const appStore = createAppStore({ getStorage: () => storage });
    const shortcutStore = createShortcutStore(() => storage);
    const dockStore = createAuxiliaryDockStore(() => storage);
    const toasts = recordingToast();
    const controller = createSettingsController({
        role,
        appStore,
        shortcutStore,
        dockStore,
        commands: app.commandsFor(name),
        listen: app.listen,
        toast: toasts.toast,
        t: (key, options) => (options ? `${key} ${JSON.stringify(options)}` : key),
        logger: { warn: () => undefined },
    });
    return { appStore, shortcutStore, dockStore, controller, ...toasts };
}

let app: FakeApplication;

beforeEach(() => {
    vi.useFakeTimers();
    app = new FakeApplication();
});

afterEach(() => {
    vi.useRealTimers();
});

describe("start-up", () => {
    it("adopts the stored settings, becomes ready and saves nothing by itself", async () => {
        app.stored = { language: "en", themeCategory: "light", terminalScrollback: 7000, keyboardShortcuts: { closeTab: "Ctrl+Shift+W" } };
        const main = openWindow(app, "main");
        await main.controller.start();
        const state = main.appStore.getState();
        expect(state.persistentSettingsReady).toBe(true);
        expect(state.language).toBe("en");
        expect(state.themeCategory).toBe("light");
        expect(state.terminalScrollback).toBe(5000);
        expect(main.shortcutStore.getState().overrides).toEqual({ closeTab: "Ctrl+Shift+W" });
        await vi.advanceTimersByTimeAsync(2000);
        expect(app.saves).toEqual([]);
    });

    it("hands the browser-storage settings over when the application has none", async () => {
        const main = openWindow(app, "main");
        main.appStore.getState().applySettings({ voicePolishStyle: "structured" });
        await main.controller.start();
        expect(app.stored?.voicePolishStyle).toBe("structured");
        // The 18 members the application insists on are all there.
        for (const field of ["lightTheme", "asrApiKey", "asrModel", "voiceShortcut", "terminalQuickCommands", "terminalLineHeight"]) {
            expect(app.stored).toHaveProperty(field);
        }
    });

    it("turns the file-manager entries off when the stored setting says so", async () => {
        app.stored = { explorerContextMenuEnabled: false };
        await openWindow(app, "main").controller.start();
        expect(app.explorerCalls).toEqual([false]);
    });

    it("keeps a dock width the user set while loading, and restores it otherwise", async () => {
        app.stored = { auxiliaryDockWidths: { file: 400 } };
        const untouched = openWindow(app, "a");
        await untouched.controller.start();
        expect(untouched.dockStore.getState().widths).toEqual({ file: 400 });

        const resized = openWindow(app, "b");
        resized.dockStore.getState().setWidth("file", 500);
        await resized.controller.start();
        expect(resized.dockStore.getState().widths).toEqual({ file: 500 });
        await vi.advanceTimersByTimeAsync(300);
        expect(app.saves.map((save) => save.changedFields)).toEqual([["auxiliaryDockWidths"]]);
    });

    it("when loading fails, shows the lasting error toast and never saves in this run", async () => {
        app.failLoad = "读取设置 theme.lightTheme 失败: no such table";
        const main = openWindow(app, "main");
        await main.controller.start();
        expect(main.shown).toHaveLength(1);
        expect(main.shown[0].kind).toBe("error");
        expect(main.shown[0].input).toMatchObject({
            key: LOAD_ERROR_TOAST_KEY,
            title: "settings.persistence.loadFailedTitle",
            duration: 0,
        });
        expect(JSON.stringify(main.shown[0].input)).toContain("no such table");
        expect(main.appStore.getState().persistentSettingsReady).toBe(false);
        main.appStore.getState().applySettings({ language: "ja" });
        await vi.advanceTimersByTimeAsync(2000);
        expect(app.saves).toEqual([]);
    });

    it("reads again when an update overtakes the read made after subscribing", async () => {
        app.stored = {};
        const main = openWindow(app, "main");
        const getSpy = vi.spyOn(main.controller.sync, "receive");
        app.beforeGetAnswer = () => app.storeFromElsewhere({ terminalFontSize: 18 });
        await main.controller.start();
        expect(main.appStore.getState().terminalFontSize).toBe(18);
        // The update event, then the second full read (the first read's answer was dropped).
        const fullReads = getSpy.mock.calls.filter((call) => Object.keys(call[0]).length > 40);
        expect(fullReads).toHaveLength(1);
    });
});

describe("saving", () => {
    it("sends only the changed fields, 250 ms after the last change", async () => {
        app.stored = {};
        const main = openWindow(app, "main");
        await main.controller.start();
        main.appStore.getState().applySettings({ terminalFontSize: 16 });
        await vi.advanceTimersByTimeAsync(200);
        main.appStore.getState().applySettings({ terminalFontSize: 17, gitAutoFetch: false });
        await vi.advanceTimersByTimeAsync(200);
        expect(app.saves).toEqual([]);
        await vi.advanceTimersByTimeAsync(100);
        expect(app.saves.map((save) => save.changedFields)).toEqual([["terminalFontSize", "gitAutoFetch"]]);
        expect(app.stored).toMatchObject({ terminalFontSize: 17, gitAutoFetch: false });
        // Its own update event came back; nothing further to send.
        await vi.advanceTimersByTimeAsync(1000);
        expect(app.saves).toHaveLength(1);
    });

    it("a new last project alone is not saved (the application records it when the window closes)", async () => {
        app.stored = {};
        const main = openWindow(app, "main");
        await main.controller.start();
        main.appStore.getState().setLastProject({ path: "/home/me/repo", name: "repo" });
        await vi.advanceTimersByTimeAsync(1000);
        expect(app.saves).toEqual([]);
        // With another change it travels in the record, but is not named as changed.
        main.appStore.getState().applySettings({ terminalFontSize: 16 });
        await vi.advanceTimersByTimeAsync(1000);
        expect(app.saves.map((save) => save.changedFields)).toEqual([["terminalFontSize"]]);
        expect(app.saves[0]!.settings.lastProjectPath).toBe("/home/me/repo");
    });

    it("a worker window never sends the dock widths", async () => {
        app.stored = {};
        const worker = openWindow(app, "worker", "worker");
        await worker.controller.start();
        worker.dockStore.getState().setWidth("file", 300);
        worker.appStore.getState().applySettings({ asrLanguage: "ja" });
        await vi.advanceTimersByTimeAsync(300);
        expect(app.saves.map((save) => save.changedFields)).toEqual([["asrLanguage"]]);
        expect(app.saves[0].settings).not.toHaveProperty("auxiliaryDockWidths");
    });

    it("shows a lasting toast when a save fails, retries with the next change, and closes it on success", async () => {
        app.stored = {};
        const main = openWindow(app, "main");
        await main.controller.start();
        app.failNextSaves = 1;
        main.appStore.getState().applySettings({ editorFontSize: 20 });
        await vi.advanceTimersByTimeAsync(300);
        expect(main.shown.map((toast) => (toast.input as { key?: string }).key)).toEqual([SAVE_ERROR_TOAST_KEY]);
        expect(JSON.stringify(main.shown[0].input)).toContain("disk I/O error");
        expect(main.destroyed).toEqual([]);

        main.appStore.getState().applySettings({ editorFontSize: 21 });
        await vi.advanceTimersByTimeAsync(300);
        expect(app.stored?.editorFontSize).toBe(21);
        expect(main.destroyed).toEqual([SAVE_ERROR_TOAST_KEY]);
    });
});

describe("two windows", () => {
    async function twoWindows() {
        app.stored = {};
        const a = openWindow(app, "a");
        const b = openWindow(app, "b");
        await a.controller.start();
        await b.controller.start();
        return { a, b };
    }

    it("edits of different settings at the same moment both survive", async () => {
        const { a, b } = await twoWindows();
        a.appStore.getState().applySettings({ language: "en" });
        b.appStore.getState().applySettings({ terminalFontSize: 20 });
        await vi.advanceTimersByTimeAsync(300);
        expect(app.stored).toMatchObject({ language: "en", terminalFontSize: 20 });
        for (const window of [a, b]) {
            expect(window.appStore.getState()).toMatchObject({ language: "en", terminalFontSize: 20 });
        }
        expect(app.saves.map((save) => [save.window, save.changedFields])).toEqual([
            ["a", ["language"]],
            ["b", ["terminalFontSize"]],
        ]);
    });

    it("the same setting edited in both: the later save wins, and each window keeps its unsaved edit until then", async () => {
        const { a, b } = await twoWindows();
        a.appStore.getState().applySettings({ themeCategory: "light" });
        await vi.advanceTimersByTimeAsync(100);
        b.appStore.getState().applySettings({ themeCategory: "system" });
        await vi.advanceTimersByTimeAsync(160); // a's save has run, b's has not
        expect(app.stored?.themeCategory).toBe("light");
        expect(b.appStore.getState().themeCategory).toBe("system");
        await vi.advanceTimersByTimeAsync(200); // b saves on top
        expect(app.stored?.themeCategory).toBe("system");
        expect(a.appStore.getState().themeCategory).toBe("system");
        expect(b.appStore.getState().themeCategory).toBe("system");
    });

    it("follows shortcut, theme and proxy updates from elsewhere", async () => {
        const { a } = await twoWindows();
        app.storeFromElsewhere({
            keyboardShortcuts: { toggleSidebar: "Alt+B" },
            voiceShortcut: "Ctrl+Alt+V",
            darkTheme: "dark-mocha",
            networkProxyMode: "custom",
            networkNoProxy: "corp",
        });
        const state = a.appStore.getState();
        expect(a.shortcutStore.getState().overrides).toEqual({ toggleSidebar: "Alt+B" });
        expect(state.voiceShortcut).toBe("Ctrl+Alt+V");
        expect(state.darkTheme).toBe("dark-mocha");
        expect(state.networkProxyMode).toBe("custom");
        expect(state.networkNoProxy).toBe("corp,localhost,127.0.0.1,::1");
        await vi.advanceTimersByTimeAsync(1000);
        expect(app.saves).toEqual([]);
    });

    it("ignores invalid event payloads", async () => {
        const { a } = await twoWindows();
        app.emit("persistent-theme-updated", { revision: 9, lightTheme: "light-warm", darkTheme: "light-glass", themeCategory: "light" });
        app.emit("persistent-network-proxy-updated", { revision: 9, networkProxyMode: "pac" });
        app.emit("persistent-shortcuts-updated", { revision: 9, keyboardShortcuts: {}, voiceShortcut: 5 });
        app.emit("persistent-settings-updated", { revision: 9, settings: { lastProjectPath: "/x", terminalQuickCommands: [1] } });
        const state = a.appStore.getState();
        expect(state.lightTheme).toBe("light-glass");
        expect(state.networkProxyMode).toBe("system");
        expect(state.lastProject).toBeNull();
    });
});

describe("the overlay window", () => {
    it("takes the theme once, lets an earlier update win, and never initialises or saves", async () => {
        app.stored = { themeCategory: "light", lightTheme: "light-warm" };
        const overlay = openWindow(app, "voice-overlay", "overlay");
        app.beforeGetAnswer = () =>
            app.emit("persistent-theme-updated", { revision: 3, lightTheme: "light-glass", darkTheme: "dark-mocha", themeCategory: "dark" });
        await overlay.controller.start();
        expect(overlay.appStore.getState()).toMatchObject({ themeCategory: "dark", darkTheme: "dark-mocha" });
        overlay.appStore.getState().applySettings({ language: "en" });
        await vi.advanceTimersByTimeAsync(1000);
        expect(app.saves).toEqual([]);
    });
});

describe("PersistentSettingsSync", () => {
    it("a late, older update does not overwrite a newer value", () => {
        const sync = new PersistentSettingsSync();
        sync.initialize({ language: "zh_CN" });
        expect(sync.receive({ language: "en" }, { language: "zh_CN" }, 5)).toEqual({ language: "en" });
        expect(sync.receive({ language: "ja" }, { language: "en" }, 3)).toEqual({});
        expect(sync.baselineValue("language")).toBe("en");
        // Without revisions the baseline rule alone decides.
        expect(sync.receive({ language: "ja" }, { language: "en" })).toEqual({ language: "ja" });
    });

    it("a save answered after a newer update does not move the baseline back", async () => {
        const sync = new PersistentSettingsSync();
        sync.initialize({ language: "zh_CN" });
        let local = { language: "en" };
        await sync.save(
            () => local,
            async () => {
                // While the save is under way another window's newer save arrives.
                const adopt = sync.receive({ language: "ja" }, local, 8);
                local = { ...local, ...adopt };
                return 7;
            },
        );
        expect(sync.baselineValue("language")).toBe("ja");
    });

    it("changes made during a save go out in the next round, and saves never overlap", async () => {
        const sync = new PersistentSettingsSync();
        sync.initialize({ a: 1, b: 1 });
        const local = { a: 2, b: 1 };
        const sent: string[][] = [];
        let running = 0;
        let maxRunning = 0;
        const send = async (_settings: Json, fields: string[]) => {
            running++;
            maxRunning = Math.max(maxRunning, running);
            sent.push(fields);
            if (fields[0] === "a") local.b = 2;
            await Promise.resolve();
            running--;
            return sent.length;
        };
        await Promise.all([sync.save(() => local, send), sync.save(() => local, send)]);
        expect(sent).toEqual([["a"], ["b"]]);
        expect(maxRunning).toBe(1);
    });
});

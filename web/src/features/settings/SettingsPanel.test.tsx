// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

const backend = await vi.hoisted(async () => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    return (await import("../../testing/fakeBackend")).createFakeBackend();
});
vi.mock("../../bridge", () => backend.bridgeModule());

import { vi } from "vitest";
import { appStore, shortcutRegistry, shortcutStore } from "../../app/appStores";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { bindToastSink, type ToastRequest } from "../../toast/showToast";
import { defaultSettings } from "./normalizeSettings";
import { PENDING_PAGE_KEY, SETTINGS_NAVIGATE_EVENT } from "./settingsNavigation";
import { STORE_SETTINGS_FIELDS } from "./settingsSlice";
import { SettingsPanel } from "./SettingsPanel";
import { SETTINGS_PAGE_COMPONENTS, type SettingsPageId } from "./settingsPageRegistry";

const toasts: ToastRequest[] = [];
let detach: () => void = () => undefined;

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    bindToastSink({ open: (request) => toasts.push(request), destroy: () => undefined });
    await changeInterfaceLanguage("en-US");
});

beforeEach(() => {
    const defaults = defaultSettings() as unknown as Record<string, unknown>;
    appStore.getState().applySettings(Object.fromEntries(STORE_SETTINGS_FIELDS.map((field) => [field, defaults[field]])));
    shortcutStore.getState().replaceOverrides({});
    backend.reset();
    backend.answers.set("get_background_settings", () => ({ runInBackground: false, askBeforeClose: true }));
    backend.answers.set("get_workspace_restore_enabled", () => true);
    toasts.length = 0;
    detach = shortcutRegistry.attach(window);
    sessionStorage.clear();
});

afterEach(() => {
    detach();
    cleanup();
});

const until = async (check: () => unknown, what = "a condition") => {
    for (let i = 0; i < 200 && !check(); i += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    expect(check(), what).toBeTruthy();
};
const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const items = () => [...document.querySelectorAll("[data-settings-page]")].map((item) => item.getAttribute("data-settings-page"));
const choose = (page: string) => fireEvent.click(q(`[data-settings-page="${page}"]`)!);
const search = (text: string) => fireEvent.change(q("[data-settings-search] input, input[data-settings-search]")!, { target: { value: text } });

describe("the settings panel", () => {
    it("filters the navigation by the translated labels", () => {
        render(<SettingsPanel />);
        expect(items()).toHaveLength(19);
        search("net");
        expect(items()).toEqual(["network"]);
        expect(document.querySelectorAll("[data-settings-group]")).toHaveLength(1);
        search("zzz");
        expect(items()).toEqual([]);
        expect(q("[data-settings-no-results]")!.textContent).toBe("No results");
        search("");
        expect(items()).toHaveLength(19);
    });

    it("marks the current page, shows it from the top, and an empty state for a page not built", async () => {
        render(<SettingsPanel />);
        expect(q('[aria-current="page"]')!.getAttribute("data-settings-page")).toBe("general");
        await until(() => q('[data-settings-page-body="general"]'), "the general page");
        const content = q("[data-settings-content]")!;
        content.scrollTop = 300;
        choose("terminal");
        expect(content.scrollTop).toBe(0);
        expect(q('[aria-current="page"]')!.getAttribute("data-settings-page")).toBe("terminal");
        expect(document.querySelectorAll('[aria-current="page"]')).toHaveLength(1);
        await until(() => q('[data-settings-page-body="terminal"]'), "the terminal page");
        // A page this build lacks shows the empty state (while there is one).
        const lacking = (["searchIndex", "commands", "quickCommands", "claudeMd", "pixelPet", "voiceRecognition"] as SettingsPageId[]).find(
            (page) => !SETTINGS_PAGE_COMPONENTS[page],
        );
        if (lacking) {
            choose(lacking);
            expect(q(`[data-settings-empty="${lacking}"]`)).not.toBeNull();
        }
        choose("agents");
        // The daily pages stay mounted, hidden.
        expect(q<HTMLElement>('[data-settings-kept="terminal"]')!.hidden).toBe(true);
        expect(q<HTMLElement>('[data-settings-kept="general"]')!.hidden).toBe(true);
        choose("terminal");
        expect(q<HTMLElement>('[data-settings-kept="terminal"]')!.hidden).toBe(false);
        choose("agents");
        expect(q("[data-settings-content]")!.getAttribute("data-settings-content")).toBe("agents");
    });

    it("folds the search into a pop-over on a narrow panel", async () => {
        const original = window.ResizeObserver;
        window.ResizeObserver = class {
            constructor(private readonly callback: ResizeObserverCallback) {}
            observe() {
                this.callback([{ contentRect: { width: 500 } } as ResizeObserverEntry], this as unknown as ResizeObserver);
            }
            unobserve() {}
            disconnect() {}
        } as unknown as typeof ResizeObserver;
        try {
            render(<SettingsPanel />);
            expect(q('[data-view="settings"]')!.getAttribute("data-narrow")).toBe("true");
            expect(q("[data-settings-search]")).toBeNull();
            fireEvent.click(q('[data-action="settings-search"]')!);
            await until(() => q("[data-settings-search]"), "the pop-over's search box");
            search("net");
            expect(items()).toEqual(["network"]);
        } finally {
            window.ResizeObserver = original;
        }
    });

    it("opens on the agents page when asked, and follows settings:navigate", () => {
        sessionStorage.setItem(PENDING_PAGE_KEY, "agents");
        const first = render(<SettingsPanel />);
        expect(q('[aria-current="page"]')!.getAttribute("data-settings-page")).toBe("agents");
        expect(sessionStorage.getItem(PENDING_PAGE_KEY)).toBeNull();
        first.unmount();

        render(<SettingsPanel />);
        expect(q('[aria-current="page"]')!.getAttribute("data-settings-page")).toBe("general");
        sessionStorage.setItem(PENDING_PAGE_KEY, "agents");
        act(() => void window.dispatchEvent(new Event(SETTINGS_NAVIGATE_EVENT)));
        expect(q('[aria-current="page"]')!.getAttribute("data-settings-page")).toBe("agents");
        expect(sessionStorage.getItem(PENDING_PAGE_KEY)).toBeNull();
    });
});

describe("the general page", () => {
    it("keeps the file-manager switch on when the command fails, and ignores a second click while it runs", async () => {
        let fail: (error: string) => void = () => undefined;
        backend.answers.set("set_explorer_context_menu_enabled", () => new Promise((_resolve, reject) => (fail = reject)));
        render(<SettingsPanel />);
        await until(() => q('[data-settings-row="explorerContextMenu"] button'));
        const toggle = q('[data-settings-row="explorerContextMenu"] button')!;
        fireEvent.click(toggle);
        fireEvent.click(toggle);
        expect(backend.named("set_explorer_context_menu_enabled")).toEqual([{ enabled: false }]);
        await act(async () => fail("denied"));
        await until(() => toasts.length > 0);
        expect(appStore.getState().explorerContextMenuEnabled).toBe(true);
        expect(toasts[0]).toMatchObject({ kind: "error", description: "denied" });
        expect(toasts[0]!.title).toBe("Could not update the file manager context menu");

        backend.answers.set("set_explorer_context_menu_enabled", () => null);
        fireEvent.click(toggle);
        await until(() => appStore.getState().explorerContextMenuEnabled === false, "the switch turned off");
    });

    it("shows the close behaviour from the stored pair and stores the pair of a choice", async () => {
        backend.answers.set("get_background_settings", () => ({ runInBackground: true, askBeforeClose: false }));
        render(<SettingsPanel />);
        const option = (value: string) => q<HTMLInputElement>(`[data-settings-row="closeBehavior"] input[value="${value}"]`)!;
        await until(() => option("background")?.checked, "the stored behaviour shown");
        fireEvent.click(option("close"));
        await until(() => backend.named("set_background_settings").length === 1);
        expect(backend.named("set_background_settings")[0]).toEqual({ settings: { askBeforeClose: false, runInBackground: false } });
    });

    it("shows the dark theme cards for the system category with a dark system", async () => {
        window.matchMedia = ((query: string) => ({ matches: query.includes("dark"), media: query, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
        try {
            appStore.getState().applySettings({ themeCategory: "system" });
            render(<SettingsPanel />);
            await until(() => q("[data-theme-card]"));
            expect([...document.querySelectorAll("[data-theme-card]")].map((card) => card.getAttribute("data-theme-card"))).toEqual(["dark-starry", "dark-mocha"]);
            // Arrow keys wrap within the group.
            fireEvent.keyDown(q('[data-theme-card="dark-starry"]')!, { key: "ArrowLeft" });
            expect(appStore.getState().darkTheme).toBe("dark-mocha");
            fireEvent.keyDown(q('[data-theme-card="dark-mocha"]')!, { key: "ArrowRight" });
            expect(appStore.getState().darkTheme).toBe("dark-starry");
        } finally {
            window.matchMedia = ((query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
        }
    });
});

describe("the network page", () => {
    it("resolves the proxy on every change, tests a target and shows a failed call as a configuration failure", async () => {
        backend.answers.set("resolve_network_proxy_settings", (args) => ({
            mode: (args.settings as { mode: string }).mode,
            source: "custom",
            httpProxy: "http://127.0.0.1:7897",
            httpsProxy: "http://127.0.0.1:7897",
            noProxy: "localhost",
            warning: null,
        }));
        backend.answers.set("test_network_proxy", (args) => {
            if (args.target === "github") return { target: "github", url: "https://github.com", success: true, statusCode: 200, latencyMs: 42, route: "proxy", proxyUrl: null, errorKind: null, error: null };
            throw "无效的代理地址";
        });
        appStore.getState().applySettings({ networkProxyMode: "custom", networkCustomProxyUrl: "" });
        render(<SettingsPanel />);
        choose("network");
        await until(() => q('[data-action="test-all"]'));
        expect(q<HTMLButtonElement>('[data-action="test-all"]')!.disabled).toBe(true);
        fireEvent.change(q('input[name="networkCustomProxyUrl"]')!, { target: { value: "http://127.0.0.1:7897" } });
        await until(() => backend.named("resolve_network_proxy_settings").some((args) => (args.settings as { customProxyUrl: string }).customProxyUrl === "http://127.0.0.1:7897"));
        await until(() => q("[data-network-resolved]"));
        expect(q<HTMLButtonElement>('[data-action="test-all"]')!.disabled).toBe(false);

        fireEvent.click(q('[data-network-test="github"]')!);
        await until(() => q('[data-settings-row="target-github"] [data-network-result="reachable"]'));
        expect(q('[data-settings-row="target-github"]')!.textContent).toContain("HTTP 200");
        fireEvent.click(q('[data-network-test="openai"]')!);
        await until(() => q('[data-settings-row="target-openai"] [data-network-result="unreachable"]'));
        expect(q('[data-settings-row="target-openai"]')!.textContent).toContain("无效的代理地址");
        expect(backend.named("test_network_proxy")[0]).toEqual({ target: "github", settings: { mode: "custom", customProxyUrl: "http://127.0.0.1:7897", noProxy: "localhost,127.0.0.1,::1" } });
    });
});

describe("the shortcuts page", () => {
    const keyDown = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
    const record = async (id: string) => {
        fireEvent.click(q(`[data-shortcut-record="${id}"]`)!);
        await until(() => q(`[data-shortcut-record="${id}"][data-recording="recording"]`), "recording");
    };
    const keysOf = (id: string) => q(`[data-shortcut-keys="${id}"]`)!.textContent;

    it("refuses a clash, accepts a free key, and clears and resets", async () => {
        backend.answers.set("configure_voice_global_shortcut", () => {
            throw "Command configure_voice_global_shortcut not found";
        });
        render(<SettingsPanel />);
        choose("shortcuts");
        await until(() => q('[data-shortcut-record="newSession"]'));

        await record("newSession");
        expect(q<HTMLButtonElement>('[data-shortcut-record="closeTab"]')!.disabled).toBe(true);
        keyDown({ key: "f", code: "KeyF", ctrlKey: true, shiftKey: true });
        await until(() => toasts.length > 0);
        expect(toasts[0]).toMatchObject({ kind: "error", title: 'This shortcut is already used for "Search in files". Change or clear that binding first.' });
        expect(shortcutStore.getState().overrides).toEqual({});
        expect(keysOf("newSession")).toBe("Ctrl+N");

        await record("newSession");
        keyDown({ key: "k", code: "KeyK" });
        await until(() => toasts.some((toast) => toast.kind === "warning"));
        keyDown({ key: "F5" });
        await until(() => keysOf("newSession") === "F5");
        expect(shortcutStore.getState().overrides).toEqual({ newSession: "F5" });
        // Suspended before recording and registered again after, both tolerating the missing command.
        expect(backend.named("configure_voice_global_shortcut")[0]).toEqual({ accelerator: null, enabled: false });
        await until(() => backend.named("configure_voice_global_shortcut").some((args) => args.enabled === true));

        fireEvent.click(q('[data-shortcut-clear="closeTab"]')!);
        expect(keysOf("closeTab")).toBe("Not set");
        // A cleared binding frees its keys for another action.
        await record("nextTab");
        keyDown({ key: "w", code: "KeyW", ctrlKey: true });
        await until(() => keysOf("nextTab") === "Ctrl+W");
        expect(q<HTMLButtonElement>('[data-shortcut-reset="toggleSidebar"]')!.disabled).toBe(true);
        fireEvent.click(q('[data-shortcut-reset="nextTab"]')!);
        expect(keysOf("nextTab")).toBe("Ctrl+Tab");
    });

    it("stops recording on Escape, and when suspending the voice shortcut fails", async () => {
        render(<SettingsPanel />);
        choose("shortcuts");
        await until(() => q('[data-shortcut-record="voiceInput"]'));
        await record("voiceInput");
        keyDown({ key: "Escape" });
        await until(() => q('[data-shortcut-record="voiceInput"]')!.getAttribute("data-recording") === null);
        expect(appStore.getState().voiceShortcut).toBe("Ctrl+Shift+V");

        // Leaving the page ends a recording.
        await record("voiceInput");
        choose("general");
        choose("shortcuts");
        expect(q('[data-shortcut-record="voiceInput"]')!.getAttribute("data-recording")).toBeNull();

        backend.answers.set("configure_voice_global_shortcut", () => {
            throw "portal unavailable";
        });
        fireEvent.click(q('[data-shortcut-record="voiceInput"]')!);
        await until(() => toasts.some((toast) => toast.title === "Could not pause the current voice shortcut. Please try again."));
        expect(q('[data-shortcut-record="voiceInput"]')!.getAttribute("data-recording")).toBeNull();
    });
});

describe("the git page", () => {
    const dialog = (selector: string) => q(`[data-dialog="git-profile"] ${selector}`);
    it("creates a profile from a preset, refuses a duplicate name in another case, and keeps the last profile", async () => {
        render(<SettingsPanel />);
        choose("git");
        await until(() => q('[data-action="create-profile"]'));
        fireEvent.click(q('[data-action="create-profile"]')!);
        await until(() => dialog('[data-profile-preset="english"]'));
        fireEvent.click(dialog('[data-profile-preset="english"]')!);
        expect((dialog('input[name="profileName"]') as HTMLInputElement).value).toBe("English Conventional");
        fireEvent.click(dialog('[data-action="save-profile"]')!);
        await until(() => appStore.getState().gitCommitMessageProfiles.length === 4);
        expect(appStore.getState().gitCommitMessageProfiles[3]!.name).toBe("English Conventional");

        fireEvent.click(q('[data-action="create-profile"]')!);
        await until(() => dialog('input[name="profileName"]'));
        fireEvent.change(dialog('input[name="profileName"]')!, { target: { value: "english conventional" } });
        fireEvent.change(dialog('textarea[name="profileInstructions"]')!, { target: { value: "anything" } });
        fireEvent.click(dialog('[data-action="save-profile"]')!);
        await until(() => dialog('[data-profile-error="duplicateName"]'));
        expect(appStore.getState().gitCommitMessageProfiles).toHaveLength(4);

        appStore.getState().applySettings({ gitCommitMessageProfiles: [{ id: "only", name: "Only", instructions: "x" }], defaultGitCommitMessageProfileId: "only" });
        await until(() => q<HTMLButtonElement>('[data-profile-delete="only"]')?.disabled === true, "the last delete disabled");
    });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import type { StorageLike } from "../storage/browserStorage";
import { sessionStoreAccess } from "../features/sessions/sessionsSlice";
import { SIDEBAR_WIDTH_MAX, SIDEBAR_WIDTH_MIN } from "../features/sidebar/sidebarSlice";
import { APP_STORE_VERSION, createAppStore, type AppStoreApi } from "./appStore";
import { projectStateKey } from "./appStoreStorage";
import { STORAGE_KEYS } from "../storage/storageKeys";

const KEY = STORAGE_KEYS.appStore;

function stored(storage: MemoryStorage): { state: Record<string, unknown>; version: number } {
    return storage.json(KEY) as { state: Record<string, unknown>; version: number };
}

function seed(storage: MemoryStorage, state: Record<string, unknown>, version = APP_STORE_VERSION): void {
    storage.setItem(KEY, JSON.stringify({ state, version }));
}

function tab(id: string, kind: "session" | "file") {
    return { id, kind, resourceId: id, title: id, closable: true, pinned: false, dirty: false, preview: false, createdAt: 0, lastActivatedAt: 0 };
}

function session(id: string, extra: Record<string, unknown> = {}) {
    return { id, name: id, createdAt: 1000, status: "running", isActive: true, ...extra };
}

/** A window's view of a shared local storage that, like a browser's per-window cache, may not yet
 * show what another window wrote a moment ago. `refresh()` brings it up to date. */
class WindowView implements StorageLike {
    private cache = new Map<string, string>();

    constructor(private readonly shared: MemoryStorage) {
        this.refresh();
    }

    refresh(): void {
        this.cache = new Map(this.shared.keys().map((key) => [key, this.shared.getItem(key)!]));
    }

    get length() {
        return this.cache.size;
    }
    key(index: number) {
        return [...this.cache.keys()][index] ?? null;
    }
    getItem(key: string) {
        return this.cache.get(key) ?? null;
    }
    setItem(key: string, value: string) {
        this.cache.set(key, value);
        this.shared.setItem(key, value);
    }
    removeItem(key: string) {
        this.cache.delete(key);
        this.shared.removeItem(key);
    }
}

function openProject(store: AppStoreApi, path: string, sessions: unknown[]) {
    store.getState().setCurrentProject(path);
    store.setState((state) => ({ projectSessions: { ...state.projectSessions, [path]: sessions as never } }));
}

afterEach(() => {
    vi.restoreAllMocks();
});

describe("what AppStore writes", () => {
    it("writes only its listed fields, never API keys, window state or the writer's project", () => {
        const storage = new MemoryStorage();
        const store = createAppStore({ getStorage: () => storage });
        store.getState().applySettings({ asrApiKey: "sk-secret", voicePolishApiKey: "pk-secret", language: "en", asrLanguage: "ja" });
        store.getState().setCurrentProject("/work/a");
        const { state, version } = stored(storage);
        expect(version).toBe(5);
        expect(JSON.stringify(storage.json(KEY))).not.toContain("secret");
        expect(state).toMatchObject({ asrLanguage: "ja" });
        for (const absent of ["language", "currentProjectPath", "windowMode", "tabs", "persistentSettingsReady", "__writerProjectPath"]) {
            expect(state).not.toHaveProperty(absent);
        }
        // The project maps never sit in the shared value.
        for (const map of ["projectSessions", "projectArchivedSessions", "projectWorkspaces", "projectAttentionItems"]) {
            expect(state).not.toHaveProperty(map);
        }
    });

    it("writes only the session tabs of a workspace", () => {
        const storage = new MemoryStorage();
        const store = createAppStore({ getStorage: () => storage });
        store.getState().setCurrentProject("/work/a");
        store.setState({
            projectWorkspaces: {
                "/work/a": {
                    tabsById: { s1: tab("s1", "session"), f1: tab("f1", "file") },
                    panesById: { main: { id: "main", tabIds: ["f1", "s1"], activeTabId: "f1", history: ["s1", "f1"] } },
                    layout: { root: { type: "pane", paneId: "main" } },
                    activePaneId: "main",
                    focusedTabId: "f1",
                },
            },
        });
        const written = (storage.json(projectStateKey("/work/a")) as { state: Record<string, any> }).state.projectWorkspaces;
        expect(Object.keys(written.tabsById)).toEqual(["s1"]);
        expect(written.panesById.main).toMatchObject({ tabIds: ["s1"], activeTabId: "s1", history: ["s1"] });
        expect(written.focusedTabId).toBeNull();
    });

    it("skips a write identical to its previous one", () => {
        const storage = new MemoryStorage();
        const store = createAppStore({ getStorage: () => storage });
        store.getState().applySettings({ asrLanguage: "en" });
        const writes = storage.writes;
        store.getState().applySettings({ asrLanguage: "en" });
        store.getState().applySettings({ language: "ja" }); // not a written field
        expect(storage.writes).toBe(writes);
    });

    it("keeps working in memory when storage refuses writes", () => {
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        const broken: StorageLike = {
            length: 0,
            key: () => null,
            getItem: () => {
                throw new Error("SecurityError");
            },
            setItem: () => {
                throw new Error("QuotaExceededError");
            },
            removeItem: () => undefined,
        };
        const store = createAppStore({ getStorage: () => broken });
        store.getState().applySettings({ asrLanguage: "zh" });
        expect(store.getState().asrLanguage).toBe("zh");
        expect(warn.mock.calls.some((call) => String(call[0]).includes("Unable to update item"))).toBe(true);
    });
});

describe("what AppStore loads", () => {
    // Each row: what storage holds (state, version), and what the new window must show.
    const cases: Array<[string, Record<string, unknown>, number, (store: AppStoreApi) => void]> = [
        [
            "window fields start afresh whatever was stored",
            { currentProjectPath: "/x", windowMode: "project", windowLabel: "project:1", tabs: [1], unreadCount: 4, sidebarSection: "git" },
            5,
            (store) =>
                expect(store.getState()).toMatchObject({
                    currentProjectPath: null,
                    windowMode: "launcher",
                    windowLabel: "main",
                    tabs: [],
                    panes: [],
                    sidebarSection: "sessions",
                    unreadCount: 0,
                }),
        ],
        [
            "sessions of every project are inactive and stopped",
            { projectSessions: { "/a": [session("s1")], "/b": [session("s2", { status: "waiting" }), "junk", { name: "no id" }] } },
            5,
            (store) => {
                const sessions = store.getState().projectSessions;
                expect(sessions["/a"]).toEqual([{ ...session("s1"), isActive: false, status: "stopped" }]);
                expect(sessions["/b"].map((s) => [s.id, s.isActive, s.status])).toEqual([["s2", false, "stopped"]]);
            },
        ],
        [
            "archived sessions are read back defensively",
            { projectArchivedSessions: { "/a": [{ id: "old", status: "running" }] } },
            5,
            (store) =>
                expect(store.getState().projectArchivedSessions["/a"][0]).toEqual({
                    id: "old",
                    status: "stopped",
                    isActive: false,
                    archived: true,
                    name: "old",
                    path: "/a",
                    createdAt: 42,
                }),
        ],
        ["a too wide sidebar is clamped", { sidebarWidth: 5000 }, 5, (store) => expect(store.getState().sidebarWidth).toBe(SIDEBAR_WIDTH_MAX)],
        ["a too narrow sidebar is clamped", { sidebarWidth: 10 }, 5, (store) => expect(store.getState().sidebarWidth).toBe(SIDEBAR_WIDTH_MIN)],
        [
            "settings held in storage are normalised",
            { terminalScrollback: 7000, voicePolishStyle: "faithful", asrModel: "mimo-v2.5-pro", defaultTerminalShell: "zsh" },
            5,
            (store) =>
                expect(store.getState()).toMatchObject({
                    terminalScrollback: 5000,
                    voicePolishStyle: "continuous",
                    asrModel: "mimo-v2.5-asr",
                    defaultTerminalShell: "powershell",
                }),
        ],
        [
            "an older version: recent projects rebuilt from sessions, newest ten",
            {
                projectSessions: Object.fromEntries(
                    Array.from({ length: 12 }, (_, i) => [`/p/${i}`, [session(`s${i}`, { createdAt: i, lastEventAt: i === 3 ? 100 : undefined })]]),
                ),
            },
            4,
            (store) => {
                const recent = store.getState().recentProjects;
                expect(recent).toHaveLength(10);
                expect(recent[0]).toEqual({ path: "/p/3", name: "3", lastOpenedAt: 100 });
                expect(recent.map((project) => project.path)).not.toContain("/p/0");
            },
        ],
        [
            "an older version: switches default to on, the custom prompt goes",
            { voiceTriggerVisible: "yes", startupRestoreLastProject: false, voicePolishCustomPrompt: "be brief" },
            3,
            (store) => {
                expect(store.getState()).toMatchObject({ voiceTriggerVisible: true, startupRestoreLastProject: false, explorerContextMenuEnabled: true });
                expect(store.getState()).not.toHaveProperty("voicePolishCustomPrompt");
            },
        ],
        [
            "the current version keeps its recent projects",
            { recentProjects: [{ path: "/kept", name: "kept", lastOpenedAt: 5 }], projectSessions: { "/other": [session("s")] } },
            5,
            (store) => expect(store.getState().recentProjects.map((project) => project.path)).toEqual(["/kept"]),
        ],
    ];

    it.each(cases)("%s", (_name, state, version, check) => {
        const storage = new MemoryStorage();
        seed(storage, state, version);
        check(createAppStore({ getStorage: () => storage, now: () => 42 }));
    });

    it("agrees with the startup theme record the root script published", () => {
        const store = createAppStore({
            getStorage: () => new MemoryStorage(),
            startupTheme: { lightTheme: "light-warm", darkTheme: "dark-mocha", themeCategory: "system", systemPrefersDark: true },
        });
        expect(store.getState()).toMatchObject({ lightTheme: "light-warm", darkTheme: "dark-mocha", themeCategory: "system" });
    });
});

describe("several windows writing the store", () => {
    it("no window loses another window's project, even when its view of storage lags behind", () => {
        const shared = new MemoryStorage();
        seed(shared, { projectSessions: { "/a": [session("a0")], "/b": [session("b0")] } });
        const viewA = new WindowView(shared);
        const viewB = new WindowView(shared);
        const a = createAppStore({ getStorage: () => viewA });
        const b = createAppStore({ getStorage: () => viewB });

        // Both write at the same moment: neither has seen the other's write.
        openProject(a, "/a", [session("a0"), session("a1")]);
        openProject(b, "/b", [session("b0"), session("b1")]);
        b.getState().applySettings({ asrLanguage: "en" });
        a.getState().applySettings({ voicePolishInstructions: "short" });

        const reader = createAppStore({ getStorage: () => new WindowView(shared) });
        const sessions = reader.getState().projectSessions;
        expect(sessions["/a"].map((s) => s.id)).toEqual(["a0", "a1"]);
        expect(sessions["/b"].map((s) => s.id)).toEqual(["b0", "b1"]);
        // The shared part is last-writer-wins, as for any preference both windows share.
        expect(reader.getState().voicePolishInstructions).toBe("short");
    });

    it("a window without a project writes no project's entries", () => {
        const shared = new MemoryStorage();
        const a = createAppStore({ getStorage: () => shared });
        openProject(a, "/a", [session("a1")]);
        const launcher = createAppStore({ getStorage: () => shared });
        launcher.setState({ projectSessions: {} });
        launcher.getState().applySettings({ asrLanguage: "ja" });
        expect(createAppStore({ getStorage: () => shared }).getState().projectSessions["/a"].map((s) => s.id)).toEqual(["a1"]);
    });

    it("a window's own project entry follows its edits, removal included", () => {
        const shared = new MemoryStorage();
        const a = createAppStore({ getStorage: () => shared });
        openProject(a, "/a", [session("a1")]);
        expect(shared.keys()).toContain(projectStateKey("/a"));
        a.setState({ projectSessions: {} });
        expect(shared.keys()).not.toContain(projectStateKey("/a"));
    });

    it("reads the earlier form with the maps inline, and keeps its projects when the store is next written", () => {
        const shared = new MemoryStorage();
        const item = {
            id: "attention:1", sourceEventId: "1", sourceDedupeKey: null, sourceRevision: 2, projectPath: "/old", sessionId: "o1", sessionName: "o1",
            agentId: "claude", kind: "completion", priority: 3, disposition: "open", title: "done", description: "", createdAt: Date.now(),
            updatedAt: Date.now(), seenAt: null, resolvedAt: null, resolutionReason: null,
        };
        seed(shared, {
            projectSessions: { "/old": [session("o1")], "/mine": [session("m0")] },
            projectAttentionItems: { "/old": [item] },
        });
        const a = createAppStore({ getStorage: () => shared });
        openProject(a, "/mine", [session("m1")]);
        const state = createAppStore({ getStorage: () => shared }).getState();
        expect(state.projectSessions["/old"].map((s) => s.id)).toEqual(["o1"]);
        expect(state.projectAttentionItems["/old"]).toEqual([item]);
        expect(state.projectSessions["/mine"].map((s) => s.id)).toEqual(["m1"]);
        expect(stored(shared).state).not.toHaveProperty("projectSessions");
    });
});

describe("a window starting up", () => {
    it("does not write back the store it has just read", () => {
        const shared = new MemoryStorage();
        const first = createAppStore({ getStorage: () => shared });
        openProject(first, "/a", [session("a1")]);
        first.getState().applySettings({ asrLanguage: "en" });
        const writes = shared.writes;
        createAppStore({ getStorage: () => shared });
        expect(shared.writes).toBe(writes);
    });
});

describe("sessions and workspaces in the store", () => {
    it("the session access finds, adds, updates and removes sessions of any project", () => {
        const store = createAppStore({ getStorage: () => new MemoryStorage() });
        const access = sessionStoreAccess(store);
        access.add({ ...session("a"), path: "/p" } as never);
        access.add({ ...session("b"), path: "/q" } as never);
        access.add({ ...session("a", { name: "again" }), path: "/p" } as never);
        expect(access.list("/p").map((s) => s.name)).toEqual(["again"]);
        access.update("b", { status: "waiting" });
        expect(access.get("b")).toMatchObject({ id: "b", path: "/q", status: "waiting" });
        access.update("missing", { status: "error" });
        access.remove("a");
        expect(access.get("a")).toBeUndefined();
        expect(access.list("/q")).toHaveLength(1);
        // A session without a project path has nowhere to go.
        access.add({ ...session("c"), path: "" } as never);
        expect(access.get("c")).toBeUndefined();
    });

    it("keeps every workspace it is given within the invariants, and never writes the launcher's", () => {
        const storage = new MemoryStorage();
        const store = createAppStore({ getStorage: () => storage });
        store.getState().setCurrentProject("/w");
        store.getState().setWorkspace("/w", {
            tabsById: { s1: tab("s1", "session") },
            panesById: { main: { id: "main", tabIds: ["s1", "ghost"], activeTabId: "ghost", history: [] }, empty: { id: "empty", tabIds: [], activeTabId: null, history: [] } },
            layout: { root: { type: "split", direction: "horizontal", ratio: 0.5, first: { type: "pane", paneId: "main" }, second: { type: "pane", paneId: "empty" } } },
            activePaneId: "empty",
            focusedTabId: null,
        });
        store.getState().updateWorkspace("__launcher__", (ws) => ({ ...ws, tabsById: { s9: tab("s9", "session") }, panesById: { main: { ...ws.panesById.main!, tabIds: ["s9"] } } }));
        const ws = store.getState().projectWorkspaces["/w"]!;
        expect(ws.layout.root).toEqual({ type: "pane", paneId: "main" });
        expect(ws.panesById.main).toMatchObject({ tabIds: ["s1"], activeTabId: "s1" });
        expect(ws.activePaneId).toBe("main");
        expect(storage.keys()).not.toContain(projectStateKey("__launcher__"));
        expect(createAppStore({ getStorage: () => storage }).getState().projectWorkspaces["__launcher__"]).toBeUndefined();
    });

    it("repairs a stored workspace and drops one that is not a workspace", () => {
        const storage = new MemoryStorage();
        storage.setItem(
            projectStateKey("/w"),
            JSON.stringify({ state: { projectWorkspaces: { tabsById: {}, panesById: "x" }, projectSessions: [] }, version: 1 }),
        );
        storage.setItem(
            projectStateKey("/v"),
            JSON.stringify({
                state: {
                    projectWorkspaces: {
                        tabsById: { s1: tab("s1", "session") },
                        panesById: { main: { id: "main", tabIds: ["s1"], activeTabId: "s1", history: ["s1"] }, p2: { id: "p2", tabIds: ["s1"], activeTabId: null, history: [] } },
                        layout: { root: { type: "pane", paneId: "nowhere" } },
                        activePaneId: "p2",
                        focusedTabId: "s1",
                    },
                },
                version: 1,
            }),
        );
        const state = createAppStore({ getStorage: () => storage }).getState();
        expect(state.projectWorkspaces["/w"]).toBeUndefined();
        expect(state.projectWorkspaces["/v"]).toMatchObject({ layout: { root: { type: "pane", paneId: "main" } }, panesById: { main: { tabIds: ["s1"] } } });
    });
});

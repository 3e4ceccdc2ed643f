// The settings panel's navigation: the pages in their four groups, the search filter over their
// translated labels, each page's content width, and which page a newly mounted panel opens on.
import type { SettingsPageId } from "./settingsPageRegistry";

export type SettingsGroupId = "basic" | "agentExtensions" | "data" | "about";

export interface SettingsNavGroup {
    id: SettingsGroupId;
    pages: readonly SettingsPageId[];
}

export const SETTINGS_NAV_GROUPS: readonly SettingsNavGroup[] = [
    { id: "basic", pages: ["general", "network", "notifications", "terminal", "voiceRecognition", "shortcuts", "pixelPet"] },
    { id: "agentExtensions", pages: ["agents", "git", "skills", "hooks", "mcpServers", "commands", "quickCommands", "claudeMd"] },
    { id: "data", pages: ["searchIndex", "dataPrivacy", "archived"] },
    { id: "about", pages: ["about"] },
];

export const SETTINGS_PAGE_IDS: readonly SettingsPageId[] = SETTINGS_NAV_GROUPS.flatMap((group) => group.pages);

/** Session-storage key another part of the window writes to open the panel on the agents page. */
export const PENDING_PAGE_KEY = "mivora.settings.pendingPage";
/** Window event that asks an open panel to show the agents page. */
export const SETTINGS_NAVIGATE_EVENT = "settings:navigate";

export function groupLabelKey(group: SettingsGroupId): string {
    return `settings.menu.groups.${group}`;
}

export function pageLabelKey(page: SettingsPageId): string {
    return page === "archived" ? "settings.archived.title" : `settings.menu.${page}`;
}

export type ContentWidth = "normal" | "wide" | "about";

const WIDE_PAGES = new Set<SettingsPageId>(["agents", "skills", "hooks", "mcpServers", "commands", "quickCommands", "claudeMd", "archived"]);

export function contentWidthOf(page: SettingsPageId): ContentWidth {
    if (page === "about") return "about";
    return WIDE_PAGES.has(page) ? "wide" : "normal";
}

/** The groups whose pages' labels contain the query (trimmed, compared in lower case); groups left
 * without pages are dropped. An empty query keeps everything. */
export function filterNavigation(query: string, label: (page: SettingsPageId) => string): SettingsNavGroup[] {
    const needle = query.trim().toLowerCase();
    if (needle === "") return SETTINGS_NAV_GROUPS.map((group) => ({ ...group }));
    return SETTINGS_NAV_GROUPS.map((group) => ({ ...group, pages: group.pages.filter((page) => label(page).toLowerCase().includes(needle)) })).filter(
        (group) => group.pages.length > 0,
    );
}

/** The page a panel opens on: the agents page when asked for through session storage, else general. */
export function initialSettingsPage(pending: string | null): SettingsPageId {
    return pending === "agents" ? "agents" : "general";
}

/** The pending page, read and left in place. Storage that throws counts as none. */
export function peekPendingPage(storage: Pick<Storage, "getItem"> | null): string | null {
    if (storage === null) return null;
    try {
        return storage.getItem(PENDING_PAGE_KEY);
    } catch {
        return null;
    }
}

/** The pending page, read and removed. Storage that throws counts as none. */
export function takePendingPage(storage: Pick<Storage, "getItem" | "removeItem"> | null): string | null {
    if (storage === null) return null;
    try {
        const value = storage.getItem(PENDING_PAGE_KEY);
        storage.removeItem(PENDING_PAGE_KEY);
        return value;
    } catch {
        return null;
    }
}

/** How another part of the window opens the agents page of the settings panel: it notes the page,
 * opens the settings tab (a panel that mounts reads the note) and tells an open panel. */
export function requestAgentsSettingsPage(
    target: Pick<Window, "dispatchEvent"> & { sessionStorage: Pick<Storage, "setItem"> },
    openSettingsTab: () => void = () => undefined,
): void {
    try {
        target.sessionStorage.setItem(PENDING_PAGE_KEY, "agents");
    } catch (error) {
        // Without session storage an open panel still hears the event.
        console.warn("Could not ask for the agents settings page:", error);
    }
    openSettingsTab();
    target.dispatchEvent(new Event(SETTINGS_NAVIGATE_EVENT));
}

import { describe, expect, it, vi } from "vitest";
import enUS from "../../i18n/locales/en-US";
import jaJP from "../../i18n/locales/ja-JP";
import zhCN from "../../i18n/locales/zh-CN";
import {
    PENDING_PAGE_KEY,
    SETTINGS_NAVIGATE_EVENT,
    SETTINGS_PAGE_IDS,
    contentWidthOf,
    filterNavigation,
    initialSettingsPage,
    pageLabelKey,
    requestAgentsSettingsPage,
    takePendingPage,
} from "./settingsNavigation";
import { SETTINGS_PAGE_COMPONENTS, type SettingsPageId } from "./settingsPageRegistry";

function labelsOf(catalogue: object) {
    return (page: SettingsPageId) => pageLabelKey(page).split(".").reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], catalogue) as string;
}
const pagesOf = (groups: ReturnType<typeof filterNavigation>) => groups.flatMap((group) => group.pages);

describe("the navigation", () => {
    it("has the nineteen pages in four groups, each labelled in every language", () => {
        const all = filterNavigation("", labelsOf(zhCN));
        expect(all.map((group) => [group.id, group.pages.length])).toEqual([
            ["basic", 7],
            ["agentExtensions", 8],
            ["data", 3],
            ["about", 1],
        ]);
        expect(new Set(SETTINGS_PAGE_IDS).size).toBe(19);
        for (const catalogue of [zhCN, enUS, jaJP]) for (const page of SETTINGS_PAGE_IDS) expect(labelsOf(catalogue)(page), page).toBeTruthy();
        expect(pageLabelKey("archived")).toBe("settings.archived.title");
    });

    const cases: Array<[string, object, string, SettingsPageId[]]> = [
        ["English net", enUS, "net", ["network"]],
        ["trimmed, any case", enUS, "  NET ", ["network"]],
        ["across groups, group order kept", enUS, "s", pagesOf(filterNavigation("s", labelsOf(enUS)))],
        ["Chinese", zhCN, "终端", ["terminal"]],
        ["Japanese", jaJP, "ネット", ["network"]],
        ["nothing matches", enUS, "zzz", []],
    ];
    it.each(cases)("filters: %s", (_name, catalogue, query, expected) => {
        const groups = filterNavigation(query, labelsOf(catalogue));
        expect(pagesOf(groups)).toEqual(expected);
        // Groups left without pages are hidden.
        for (const group of groups) expect(group.pages.length).toBeGreaterThan(0);
    });

    it("keeps only the groups with a match", () => {
        expect(filterNavigation("about", labelsOf(enUS)).map((group) => group.id)).toEqual(["about"]);
        expect(filterNavigation("agent", labelsOf(enUS)).map((group) => [group.id, group.pages])).toEqual([["agentExtensions", ["agents", "claudeMd"]]]);
    });

    it("gives each page its width", () => {
        const widths = Object.fromEntries(SETTINGS_PAGE_IDS.map((page) => [page, contentWidthOf(page)]));
        expect(Object.entries(widths).filter(([, width]) => width === "wide").map(([page]) => page).sort()).toEqual(
            ["agents", "archived", "claudeMd", "commands", "hooks", "mcpServers", "quickCommands", "skills"],
        );
        expect(widths.about).toBe("about");
        expect(widths.general).toBe("normal");
        expect(widths.searchIndex).toBe("normal");
    });

    it("registers the pages this build has under known ids", () => {
        for (const id of Object.keys(SETTINGS_PAGE_COMPONENTS)) expect(SETTINGS_PAGE_IDS).toContain(id);
    });
});

describe("opening on a page", () => {
    it.each([
        ["agents", "agents"],
        ["general", "general"],
        ["network", "general"],
        [null, "general"],
    ] as const)("pending %s opens %s", (pending, page) => {
        expect(initialSettingsPage(pending)).toBe(page);
    });

    it("reads the pending page once, and survives a storage that throws", () => {
        const store = new Map([[PENDING_PAGE_KEY, "agents"]]);
        const storage = { getItem: (key: string) => store.get(key) ?? null, removeItem: (key: string) => void store.delete(key) };
        expect(takePendingPage(storage)).toBe("agents");
        expect(takePendingPage(storage)).toBeNull();
        const broken = { getItem: () => { throw new Error("denied"); }, removeItem: () => undefined };
        expect(takePendingPage(broken)).toBeNull();
        expect(takePendingPage(null)).toBeNull();
    });

    it("a request notes the agents page and tells an open panel", () => {
        const setItem = vi.fn();
        const dispatchEvent = vi.fn(() => true);
        requestAgentsSettingsPage({ sessionStorage: { setItem }, dispatchEvent });
        expect(setItem).toHaveBeenCalledWith(PENDING_PAGE_KEY, "agents");
        expect((dispatchEvent.mock.calls[0] as unknown as [Event])[0].type).toBe(SETTINGS_NAVIGATE_EVENT);
    });
});

// The settings view of the settings tab: the searchable navigation of the pages on the left, the
// chosen page on the right. The panel keeps only the chosen page and the search text.
import { Button, Input, Popover } from "antd";
import { Suspense, memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { SETTINGS_PAGE_COMPONENTS, type SettingsPageId } from "./settingsPageRegistry";
import {
    SETTINGS_NAVIGATE_EVENT,
    contentWidthOf,
    filterNavigation,
    groupLabelKey,
    initialSettingsPage,
    pageLabelKey,
    peekPendingPage,
    takePendingPage,
} from "./settingsNavigation";
import { SettingsPageShownContext } from "./settingsPageShown";
import "./settingsPanel.css";

/** Below this width the search box folds into a button with a pop-over. */
export const NARROW_PANEL_WIDTH = 720;

// The daily pages stay mounted, hidden, once shown: switching back to one only shows it again
// instead of building its controls anew. Each follows the stores and events it shows, and learns
// through `useSettingsPageShown` when it is hidden (to drop a recording or a dialog). The other
// pages mount each time they are chosen.
const KEPT_PAGES = new Set<SettingsPageId>(["general", "network", "terminal", "shortcuts", "git"]);


function sessionStorageOrNull(): Storage | null {
    try {
        return typeof window === "undefined" ? null : window.sessionStorage;
    } catch {
        return null;
    }
}

function usePanelWidth(element: React.RefObject<HTMLElement | null>): number | null {
    const [width, setWidth] = useState<number | null>(null);
    useLayoutEffect(() => {
        const target = element.current;
        if (target === null || typeof ResizeObserver === "undefined") return;
        const observer = new ResizeObserver((entries) => {
            const next = entries[0]?.contentRect.width;
            if (next !== undefined && next > 0) setWidth(next);
        });
        observer.observe(target);
        return () => observer.disconnect();
    }, [element]);
    return width;
}

/** A kept page's content: drawn once, never again for the panel's own changes. */
const KeptPageBody = memo(function KeptPageBody({ id, navigate }: { id: SettingsPageId; navigate(page: SettingsPageId): void }) {
    const Page = SETTINGS_PAGE_COMPONENTS[id];
    if (Page === undefined) return null;
    return (
        <Suspense fallback={null}>
            <Page navigate={navigate} />
        </Suspense>
    );
});

const KeptPage = memo(function KeptPage({ id, shown, navigate }: { id: SettingsPageId; shown: boolean; navigate(page: SettingsPageId): void }) {
    return (
        <div hidden={!shown} data-settings-kept={id}>
            <SettingsPageShownContext.Provider value={shown}>
                <KeptPageBody id={id} navigate={navigate} />
            </SettingsPageShownContext.Provider>
        </div>
    );
});

export function SettingsPanel() {
    const { t } = useTranslation();
    // The key is only read here and removed once the panel is on screen: a first render that
    // suspends (a page still loading) is thrown away with its state and runs again.
    const [page, setPage] = useState<SettingsPageId>(() => initialSettingsPage(peekPendingPage(sessionStorageOrNull())));
    useEffect(() => {
        takePendingPage(sessionStorageOrNull());
    }, []);
    const [kept, setKept] = useState<SettingsPageId[]>([]);
    if (KEPT_PAGES.has(page) && !kept.includes(page)) setKept([...kept, page]);
    const [query, setQuery] = useState("");
    const [searchOpen, setSearchOpen] = useState(false);
    const root = useRef<HTMLDivElement | null>(null);
    const content = useRef<HTMLDivElement | null>(null);
    const width = usePanelWidth(root);
    const narrow = width !== null && width < NARROW_PANEL_WIDTH;

    const navigate = useCallback((next: SettingsPageId) => setPage(next), []);

    useEffect(() => {
        const onNavigate = () => {
            takePendingPage(sessionStorageOrNull());
            setPage("agents");
        };
        window.addEventListener(SETTINGS_NAVIGATE_EVENT, onNavigate);
        return () => window.removeEventListener(SETTINGS_NAVIGATE_EVENT, onNavigate);
    }, []);

    // Another page starts at its top.
    useLayoutEffect(() => {
        if (content.current !== null) content.current.scrollTop = 0;
    }, [page]);

    const groups = filterNavigation(query, (id) => t(pageLabelKey(id)));
    const Page = SETTINGS_PAGE_COMPONENTS[page];

    const search = (
        <Input
            allowClear
            autoFocus={narrow}
            className="mivora-settings-search"
            data-settings-search=""
            placeholder={t("settings.menu.searchPlaceholder")}
            aria-label={t("settings.menu.searchPlaceholder")}
            value={query}
            onChange={(event) => setQuery(event.target.value)}
        />
    );

    return (
        <div className="mivora-settings" ref={root} data-view="settings" data-narrow={narrow ? "true" : "false"}>
            <nav className="mivora-settings-nav" aria-label={t("settings.menu.title")}>
                <div className="mivora-settings-nav-head">
                    {narrow ? (
                        <Popover content={search} trigger="click" open={searchOpen} onOpenChange={setSearchOpen} placement="bottomLeft">
                            <Button data-action="settings-search" aria-label={t("settings.menu.searchPlaceholder")} type={query.trim() !== "" ? "primary" : "default"}>
                                {t("settings.menu.search")}
                            </Button>
                        </Popover>
                    ) : (
                        search
                    )}
                </div>
                {groups.length === 0 ? (
                    <p className="mivora-settings-no-results" data-settings-no-results="">
                        {t("common.noResults")}
                    </p>
                ) : (
                    groups.map((group) => (
                        <div className="mivora-settings-group" key={group.id} data-settings-group={group.id}>
                            <div className="mivora-settings-group-title">{t(groupLabelKey(group.id))}</div>
                            <ul role="list">
                                {group.pages.map((id) => (
                                    <li key={id}>
                                        <button
                                            type="button"
                                            className="mivora-settings-item"
                                            data-settings-page={id}
                                            aria-current={id === page ? "page" : undefined}
                                            onClick={() => {
                                                setPage(id);
                                                setSearchOpen(false);
                                            }}
                                        >
                                            {t(pageLabelKey(id))}
                                        </button>
                                    </li>
                                ))}
                            </ul>
                        </div>
                    ))
                )}
            </nav>
            <div className="mivora-settings-content" ref={content} data-settings-content={page}>
                <div className="mivora-settings-page" data-width={contentWidthOf(page)}>
                    {kept.map((id) => (
                        <KeptPage key={id} id={id} shown={id === page} navigate={navigate} />
                    ))}
                    {KEPT_PAGES.has(page) ? null : Page === undefined ? (
                        <div className="mivora-settings-empty" data-settings-empty={page}>
                            {t("settings.menu.notAvailable")}
                        </div>
                    ) : (
                        <Suspense fallback={null}>
                            <Page key={page} navigate={navigate} />
                        </Suspense>
                    )}
                </div>
            </div>
        </div>
    );
}

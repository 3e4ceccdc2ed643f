// The marketplace page's state, kept while its tab is closed and reopened within the window. The
// page thread owns it; answers that arrive after the view moved on are dropped by two generation
// counters: `searchId` (searches and further pages of the popular list) and `detailId` (details).
// Descriptions are the exception: whatever arrives is filled into whichever list holds the skill.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../core/errorText";
import { marketApi, type MarketApi } from "./marketApi";
import {
    effectiveQuery,
    listLayout,
    mergeSkills,
    REQUEST_TIMEOUT_ERROR,
    SEARCH_TIME_LIMIT_MS,
    SLOW_NOTICE_MS,
    SUMMARY_BATCH,
    skillKey,
    type CategoryFilter,
    type MarketDetail,
    type MarketSearch,
    type MarketSkill,
    type MarketSummary,
    type ViewMode,
} from "./marketModel";

export interface SkillMarketState {
    query: string;
    results: MarketSearch | null;
    browseResults: MarketSearch | null;
    loading: boolean;
    loadingSlow: boolean;
    error: string | null;
    loadingMore: boolean;
    loadMoreError: string | null;
    category: CategoryFilter;
    page: number;
    viewMode: ViewMode;
    listScrollTop: number;
    selected: MarketSkill | null;
    detail: MarketDetail | null;
    detailLoading: boolean;
    detailError: string | null;
    summaryLoadingKeys: ReadonlySet<string>;
    searchId: number;
    detailId: number;
}

export const INITIAL_MARKET_STATE: SkillMarketState = {
    query: "",
    results: null,
    browseResults: null,
    loading: false,
    loadingSlow: false,
    error: null,
    loadingMore: false,
    loadMoreError: null,
    category: "all",
    page: 1,
    viewMode: "featured",
    listScrollTop: 0,
    selected: null,
    detail: null,
    detailLoading: false,
    detailError: null,
    summaryLoadingKeys: new Set(),
    searchId: 0,
    detailId: 0,
};

/** Whether the list shows a search result (a query of two or more characters). */
export function isSearching(state: Pick<SkillMarketState, "query">): boolean {
    return effectiveQuery(state.query) !== "";
}

/** The list layout the page shows: a search is always paged like the leaderboard, over all skills. */
export function currentLayout(state: SkillMarketState) {
    const searching = isSearching(state);
    return listLayout(state.results?.skills ?? [], searching ? "all" : state.category, state.page, searching ? "leaderboard" : state.viewMode);
}

export interface SkillMarketTimers {
    setTimeout(run: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
}

const REAL_TIMERS: SkillMarketTimers = {
    setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface SkillMarketStore {
    store: StoreApi<SkillMarketState>;
    setQuery(text: string): void;
    setCategory(category: CategoryFilter): void;
    setViewMode(mode: ViewMode): void;
    setPage(page: number): void;
    saveListScroll(top: number): void;
    search(force?: boolean): Promise<void>;
    /** Loads the next page of the popular list; true when it was loaded and applied. */
    loadMore(): Promise<boolean>;
    nextPage(): Promise<void>;
    previousPage(): void;
    loadSummaries(skills: readonly MarketSkill[]): Promise<void>;
    selectSkill(skill: MarketSkill | null, refresh?: boolean): Promise<void>;
}

function viewKey(state: SkillMarketState): string {
    return JSON.stringify([effectiveQuery(state.query), state.category, state.viewMode, state.page, state.selected === null ? null : skillKey(state.selected)]);
}

function fillDescriptions(list: MarketSearch | null, found: ReadonlyMap<string, string>): MarketSearch | null {
    if (list === null || !list.skills.some((skill) => found.has(skillKey(skill)))) return list;
    return { ...list, skills: list.skills.map((skill) => (found.has(skillKey(skill)) ? { ...skill, description: found.get(skillKey(skill))! } : skill)) };
}

export function createSkillMarketStore(api: MarketApi = marketApi, timers: SkillMarketTimers = REAL_TIMERS): SkillMarketStore {
    const store = createStore<SkillMarketState>()(() => ({ ...INITIAL_MARKET_STATE, summaryLoadingKeys: new Set() }));
    const get = store.getState;
    const set = (patch: Partial<SkillMarketState>) => store.setState(patch);

    function withTimeLimit<T>(work: Promise<T>): Promise<T> {
        let handle: unknown;
        const limit = new Promise<never>((_, reject) => {
            handle = timers.setTimeout(() => reject(REQUEST_TIMEOUT_ERROR), SEARCH_TIME_LIMIT_MS);
        });
        return Promise.race([work, limit]).finally(() => timers.clearTimeout(handle));
    }

    async function search(force = false): Promise<void> {
        const state = get();
        if (state.loading && !force) return;
        const query = effectiveQuery(state.query);
        if (query === "" && state.browseResults !== null && !force) {
            set({ results: state.browseResults });
            return;
        }
        const id = state.searchId + 1;
        set({ searchId: id, loading: true, loadingSlow: false, error: null, loadMoreError: null, ...(force ? { page: 1, listScrollTop: 0 } : {}) });
        const slow = timers.setTimeout(() => {
            if (get().searchId === id && get().loading) set({ loadingSlow: true });
        }, SLOW_NOTICE_MS);
        try {
            const result = await withTimeLimit(api.search(query, 0));
            if (get().searchId !== id) return;
            set({ results: result, loading: false, loadingSlow: false, ...(query === "" ? { browseResults: result } : {}) });
        } catch (error) {
            if (get().searchId !== id) return;
            set({ error: errorText(error), loading: false, loadingSlow: false });
        } finally {
            timers.clearTimeout(slow);
        }
    }

    async function loadMore(): Promise<boolean> {
        const state = get();
        const browse = state.browseResults;
        if (state.loading || state.loadingMore || isSearching(state) || browse === null || browse.nextPage === null) return false;
        const id = state.searchId;
        set({ loadingMore: true, loadMoreError: null });
        try {
            const more = await api.search("", browse.nextPage);
            if (get().searchId !== id) return false;
            const current = get().browseResults ?? browse;
            const merged: MarketSearch = { ...current, skills: mergeSkills(current.skills, more.skills), nextPage: more.nextPage, limited: more.limited };
            set({ results: merged, browseResults: merged, loadingMore: false });
            return true;
        } catch (error) {
            if (get().searchId !== id) return false;
            set({ loadingMore: false, loadMoreError: errorText(error) });
            return false;
        }
    }

    async function nextPage(): Promise<void> {
        const start = get();
        if (start.loading || start.loadingMore || start.error !== null || start.selected !== null) return;
        const first = currentLayout(start);
        if (first.overview) return;
        const view = viewKey(start);
        const hadSkills = first.total > 0;
        for (;;) {
            const state = get();
            if (viewKey(state) !== view) return;
            const layout = currentLayout(state);
            if (!hadSkills && layout.total > 0) {
                set({ page: 1, listScrollTop: 0 });
                return;
            }
            if (layout.hasMorePages) {
                set({ page: layout.page + 1, listScrollTop: 0 });
                return;
            }
            if (isSearching(state) || state.browseResults === null || state.browseResults.nextPage === null) return;
            const before = state.browseResults;
            if (!(await loadMore())) return;
            const after = get().browseResults;
            // A page that brings nothing new ends the walk too, or a service that keeps answering
            // with the same skills would be asked for ever.
            if (after === null || after.nextPage === before.nextPage || after.skills.length === before.skills.length) return;
        }
    }

    async function loadSummaries(skills: readonly MarketSkill[]): Promise<void> {
        const marks = get().summaryLoadingKeys;
        const wanted: MarketSkill[] = [];
        const keys = new Set<string>();
        for (const skill of skills) {
            const key = skillKey(skill);
            if (skill.description !== "" || marks.has(key) || keys.has(key)) continue;
            keys.add(key);
            wanted.push(skill);
        }
        if (wanted.length === 0) return;
        set({ summaryLoadingKeys: new Set([...get().summaryLoadingKeys, ...keys]) });
        try {
            for (let i = 0; i < wanted.length; i += SUMMARY_BATCH) {
                let summaries: MarketSummary[];
                try {
                    summaries = await api.summaries(wanted.slice(i, i + SUMMARY_BATCH));
                } catch (error) {
                    console.warn("Failed to load optional skill descriptions", error);
                    continue;
                }
                const found = new Map(summaries.filter((summary) => summary.description !== "").map((summary) => [skillKey(summary), summary.description]));
                if (found.size === 0) continue;
                const state = get();
                set({ results: fillDescriptions(state.results, found), browseResults: fillDescriptions(state.browseResults, found) });
            }
        } finally {
            const left = new Set(get().summaryLoadingKeys);
            for (const key of keys) left.delete(key);
            set({ summaryLoadingKeys: left });
        }
    }

    async function selectSkill(skill: MarketSkill | null, refresh = false): Promise<void> {
        const id = get().detailId + 1;
        if (skill === null) {
            set({ detailId: id, selected: null, detail: null, detailLoading: false, detailError: null });
            return;
        }
        set({ detailId: id, selected: skill, detail: null, detailLoading: true, detailError: null });
        try {
            const detail = await api.detail(skill, refresh);
            if (get().detailId === id) set({ detail, detailLoading: false });
        } catch (error) {
            if (get().detailId === id) set({ detailError: errorText(error), detailLoading: false });
        }
    }

    return {
        store,
        setQuery(text) {
            const state = get();
            set({
                query: text,
                category: "all",
                page: 1,
                listScrollTop: 0,
                error: null,
                loadMoreError: null,
                loading: false,
                loadingSlow: false,
                loadingMore: false,
                searchId: state.searchId + 1,
                results: effectiveQuery(text) === "" ? state.browseResults : null,
            });
        },
        setCategory(category) {
            set({ category, page: 1, listScrollTop: 0 });
        },
        setViewMode(mode) {
            set({ viewMode: mode, category: "all", page: 1, listScrollTop: 0 });
        },
        setPage(page) {
            set({ page, listScrollTop: 0 });
        },
        saveListScroll(top) {
            set({ listScrollTop: top });
        },
        search,
        loadMore,
        nextPage,
        previousPage() {
            const page = currentLayout(get()).page;
            if (page > 1) set({ page: page - 1, listScrollTop: 0 });
        },
        loadSummaries,
        selectSkill,
    };
}

let windowStore: SkillMarketStore | null = null;

/** The window's one marketplace state. */
export function skillMarketStore(): SkillMarketStore {
    windowStore ??= createSkillMarketStore();
    return windowStore;
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MarketApi } from "./marketApi";
import type { MarketDetail, MarketSearch, MarketSkill } from "./marketModel";
import { createSkillMarketStore, currentLayout } from "./skillMarketStore";

function skill(slug: string, extra: Partial<MarketSkill> = {}): MarketSkill {
    return { repository: "octo/tools", slug, name: slug, description: "", installs: 10, ...extra };
}

function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
        resolve = res;
        reject = rej;
    });
    return { promise, resolve, reject };
}

const page = (slugs: string[], nextPage: number | null): MarketSearch => ({ skills: slugs.map((s) => skill(s)), limited: nextPage !== null, nextPage });
const range = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => `${prefix}${i}`);

function fakeApi(over: Partial<MarketApi> = {}) {
    return {
        search: vi.fn<MarketApi["search"]>(async () => page([], null)),
        summaries: vi.fn<MarketApi["summaries"]>(async () => []),
        detail: vi.fn<MarketApi["detail"]>(async () => {
            throw new Error("unused");
        }),
        ...over,
    };
}

beforeEach(() => {
    vi.useFakeTimers();
});
afterEach(() => {
    vi.useRealTimers();
});

describe("searching", () => {
    it("one character shows the cached popular list without a request; an older answer is dropped", async () => {
        const answers = new Map<string, ReturnType<typeof deferred<MarketSearch>>>();
        const api = fakeApi({
            search: vi.fn(async (query: string) => {
                const next = deferred<MarketSearch>();
                answers.set(query, next);
                return next.promise;
            }),
        });
        const market = createSkillMarketStore(api);
        const browse = market.search();
        answers.get("")!.resolve(page(["popular"], 1));
        await browse;

        market.setQuery("p");
        expect(market.store.getState().results?.skills[0]?.slug).toBe("popular");
        await market.search();
        expect(api.search).toHaveBeenCalledTimes(1);

        market.setQuery("pd");
        const first = market.search();
        market.setQuery("pdf");
        const second = market.search();
        answers.get("pdf")!.resolve(page(["pdf-new"], null));
        await second;
        answers.get("pd")!.resolve(page(["pd-old"], null));
        await first;
        const state = market.store.getState();
        expect(state.results?.skills.map((s) => s.slug)).toEqual(["pdf-new"]);
        expect(state.browseResults?.skills.map((s) => s.slug)).toEqual(["popular"]);
        expect(state.loading).toBe(false);
    });

    it("a search still running after 8 s shows the slow notice, and fails at 35 s with the timeout text", async () => {
        const api = fakeApi({ search: vi.fn(() => new Promise<MarketSearch>(() => undefined)) });
        const market = createSkillMarketStore(api);
        const running = market.search();
        await vi.advanceTimersByTimeAsync(7_999);
        expect(market.store.getState().loadingSlow).toBe(false);
        await vi.advanceTimersByTimeAsync(1);
        expect(market.store.getState().loadingSlow).toBe(true);
        await vi.advanceTimersByTimeAsync(27_000);
        await running;
        expect(market.store.getState()).toMatchObject({ error: "marketplace_request_timeout", loading: false, loadingSlow: false });
    });

    it("a second search while one runs is ignored unless forced; forcing resets the page", async () => {
        const first = deferred<MarketSearch>();
        const api = fakeApi({ search: vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue(page(["fresh"], null)) });
        const market = createSkillMarketStore(api);
        void market.search();
        market.setPage(3);
        await market.search();
        expect(api.search).toHaveBeenCalledTimes(1);
        await market.search(true);
        first.resolve(page(["stale"], null));
        await Promise.resolve();
        expect(market.store.getState()).toMatchObject({ page: 1, results: { skills: [{ slug: "fresh" }] } });
    });
});

describe("the popular list's further pages", () => {
    it("load-more appends only new skills; its failure keeps the list", async () => {
        const api = fakeApi({
            search: vi
                .fn()
                .mockResolvedValueOnce(page(["a", "b"], 1))
                .mockResolvedValueOnce(page(["b", "c"], 2))
                .mockRejectedValueOnce("Service returned HTTP 500"),
        });
        const market = createSkillMarketStore(api);
        await market.search();
        expect(await market.loadMore()).toBe(true);
        expect(api.search).toHaveBeenLastCalledWith("", 1);
        expect(market.store.getState().results?.skills.map((s) => s.slug)).toEqual(["a", "b", "c"]);
        expect(market.store.getState().browseResults?.nextPage).toBe(2);
        expect(await market.loadMore()).toBe(false);
        expect(market.store.getState()).toMatchObject({ loadMoreError: "Service returned HTTP 500", loadingMore: false });
        expect(market.store.getState().results?.skills).toHaveLength(3);
    });

    it("Next on the last loaded leaderboard page fetches the next popular page and moves on", async () => {
        const api = fakeApi({ search: vi.fn().mockResolvedValueOnce(page(range("a", 24), 1)).mockResolvedValueOnce(page(range("b", 24), 2)) });
        const market = createSkillMarketStore(api);
        await market.search();
        market.setViewMode("leaderboard");
        await market.nextPage();
        expect(currentLayout(market.store.getState())).toMatchObject({ page: 2, total: 48 });
        expect(api.search).toHaveBeenCalledTimes(2);
    });

    it("Next stays on the page when the service brings nothing new", async () => {
        const api = fakeApi({ search: vi.fn().mockResolvedValueOnce(page(range("a", 24), 1)).mockResolvedValue(page(range("a", 24), 7)) });
        const market = createSkillMarketStore(api);
        await market.search();
        market.setViewMode("leaderboard");
        await market.nextPage();
        expect(market.store.getState().page).toBe(1);
        expect(api.search).toHaveBeenCalledTimes(2); // not asked again and again
    });

    it("an empty category loads popular pages until one brings skills of it, then shows page 1", async () => {
        const api = fakeApi({
            search: vi
                .fn()
                .mockResolvedValueOnce(page(["react-a"], 1))
                .mockResolvedValueOnce(page(["react-b"], 2))
                .mockResolvedValueOnce(page(["sql-tools"], 3)),
        });
        const market = createSkillMarketStore(api);
        await market.search();
        market.setCategory("data");
        expect(currentLayout(market.store.getState()).sections).toEqual([]);
        await market.nextPage();
        expect(api.search).toHaveBeenCalledTimes(3);
        expect(currentLayout(market.store.getState())).toMatchObject({ page: 1, total: 1 });
    });

    it("Next does nothing on the overview or after a failed search", async () => {
        const api = fakeApi({ search: vi.fn().mockResolvedValueOnce(page(["a"], 1)).mockRejectedValueOnce("down") });
        const market = createSkillMarketStore(api);
        await market.search();
        await market.nextPage();
        await market.search(true);
        market.setViewMode("leaderboard");
        await market.nextPage();
        expect(api.search).toHaveBeenCalledTimes(2);
    });
});

describe("descriptions and details", () => {
    it("descriptions are fetched in batches of 24 for the shown skills lacking one, and filled into both lists", async () => {
        const api = fakeApi({
            search: vi.fn().mockResolvedValue(page(range("s", 30), null)),
            summaries: vi.fn(async (skills: MarketSkill[]) => {
                if (skills.length > 24) throw new Error("batch too large");
                if (skills[0]!.slug === "s24") throw new Error("down");
                return skills.map((s) => ({ repository: s.repository, slug: s.slug, description: `about ${s.slug}` }));
            }),
        });
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        const market = createSkillMarketStore(api);
        await market.search();
        const shown = market.store.getState().results!.skills;
        const loading = market.loadSummaries([...shown, skill("has", { description: "kept" })]);
        expect(market.store.getState().summaryLoadingKeys.size).toBe(30);
        await loading;
        const state = market.store.getState();
        expect(api.summaries).toHaveBeenCalledTimes(2);
        expect(state.results!.skills[0]!.description).toBe("about s0");
        expect(state.browseResults!.skills[23]!.description).toBe("about s23");
        expect(state.results!.skills[24]!.description).toBe("");
        expect(state.summaryLoadingKeys.size).toBe(0);
        expect(warn).toHaveBeenCalledWith("Failed to load optional skill descriptions", expect.anything());
        warn.mockRestore();
    });

    it("only the latest detail request applies; going back clears the selection", async () => {
        const answers: ReturnType<typeof deferred<MarketDetail>>[] = [];
        const api = fakeApi({
            detail: vi.fn(() => {
                const next = deferred<MarketDetail>();
                answers.push(next);
                return next.promise;
            }),
        });
        const market = createSkillMarketStore(api);
        const first = market.selectSkill(skill("one"));
        const second = market.selectSkill(skill("two"), true);
        expect(api.detail).toHaveBeenLastCalledWith(skill("two"), true);
        answers[1]!.reject("marketplace_skill_not_found");
        answers[0]!.resolve({ skill: skill("one"), content: "", fileCount: 0, files: [], totalBytes: 0, sourceUrl: "", previewOnly: false });
        await Promise.all([first, second]);
        expect(market.store.getState()).toMatchObject({ selected: { slug: "two" }, detail: null, detailError: "marketplace_skill_not_found", detailLoading: false });
        await market.selectSkill(null);
        expect(market.store.getState()).toMatchObject({ selected: null, detailError: null });
    });
});

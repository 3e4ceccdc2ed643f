// One panel's search lifecycle, apart from the view: each change of the query, options or scope
// cancels the running search and clears the results; after 280 ms of quiet a new id runs
// search_project_text; batches of that id are gathered and shown every 100 ms; the summary or the
// error ends the run. Closing cancels a running search.
//
// Timers, ids and the bridge are injected so tests drive the clock. One session per panel.
import {
    addBatch,
    emptyResults,
    type ContentSearchBatch,
    type ContentSearchRequest,
    type ContentSearchSummary,
    type SearchResults,
} from "./globalTextSearchModel";

export const SEARCH_DELAY_MS = 280;
export const BATCH_FLUSH_MS = 100;

export interface SearchParams {
    projectPath: string;
    scopePath: string | null;
    query: string;
    caseSensitive: boolean;
    wholeWord: boolean;
    useRegex: boolean;
    includePatterns: string[];
}

export interface SessionView {
    status: "idle" | "searching" | "done" | "error";
    results: SearchResults;
    summary: ContentSearchSummary | null;
    error: string | null;
}

export interface SessionDeps {
    invoke: <T>(cmd: string, args: unknown) => Promise<T>;
    newId: () => string;
    setTimer: (fn: () => void, ms: number) => unknown;
    clearTimer: (handle: unknown) => void;
    onChange: (view: SessionView) => void;
}

export class GlobalTextSearchSession {
    private view: SessionView = { status: "idle", results: emptyResults(), summary: null, error: null };
    private currentId: string | null = null;
    private delay: unknown = null;
    private flush: unknown = null;
    private queued: ContentSearchBatch[] = [];

    constructor(private readonly deps: SessionDeps) {}

    get state(): SessionView {
        return this.view;
    }

    // Called for every "content-search-batch" event.
    receiveBatch(batch: ContentSearchBatch): void {
        if (batch.searchId !== this.currentId) return;
        this.queued.push(batch);
        if (this.flush === null) this.flush = this.deps.setTimer(() => this.flushBatches(), BATCH_FLUSH_MS);
    }

    update(params: SearchParams): void {
        this.stop();
        this.set({ status: "idle", results: emptyResults(), summary: null, error: null });
        if (params.query.trim() === "") return;
        this.delay = this.deps.setTimer(() => {
            this.delay = null;
            void this.start(params);
        }, SEARCH_DELAY_MS);
    }

    close(): void {
        this.stop();
    }

    private async start(params: SearchParams): Promise<void> {
        const id = this.deps.newId();
        this.currentId = id;
        this.set({ ...this.view, status: "searching" });
        const request: ContentSearchRequest = { searchId: id, ...params, excludePatterns: [] };
        try {
            const summary = await this.deps.invoke<ContentSearchSummary>("search_project_text", { request });
            if (this.currentId !== id) return;
            this.flushBatches();
            this.currentId = null;
            this.set({ ...this.view, status: "done", summary });
        } catch (error) {
            if (this.currentId !== id) return;
            this.flushBatches();
            this.currentId = null;
            this.set({ ...this.view, status: "error", error: error instanceof Error ? error.message : String(error) });
        }
    }

    private flushBatches(): void {
        if (this.flush !== null) this.deps.clearTimer(this.flush);
        this.flush = null;
        if (this.queued.length === 0) return;
        let results = this.view.results;
        for (const batch of this.queued) results = addBatch(results, this.currentId, batch);
        this.queued = [];
        this.set({ ...this.view, results });
    }

    private stop(): void {
        if (this.delay !== null) this.deps.clearTimer(this.delay);
        this.delay = null;
        if (this.flush !== null) this.deps.clearTimer(this.flush);
        this.flush = null;
        this.queued = [];
        const running = this.currentId;
        this.currentId = null;
        if (running !== null) void this.deps.invoke("cancel_content_search", { searchId: running }).catch(() => undefined);
    }

    private set(view: SessionView): void {
        this.view = view;
        this.deps.onChange(view);
    }
}

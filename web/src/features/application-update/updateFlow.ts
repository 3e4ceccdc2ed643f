// The application update flow of one window: checks (on a timer in the window "main" only, or when
// the user asks), the download from each source in turn, progress, and the install. The state lives
// in a small store that the title bar's badge and the update dialog draw.
//
// Invariants:
// - one check and one download at a time; a second request waits for the one running;
// - a found update replaces the previous one, whose handles are closed;
// - every failure leaves the window usable: an automatic check fails silently, a manual one and
//   every download or install failure show in the dialog with a retry;
// - the version being installed is in browser storage only while an install runs or has handed
//   over to the installer.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../core/errorText";
import { isRecord } from "../../core/values";
import { readItem, writeItem, type StorageLike } from "../../storage/browserStorage";
import { APP_VERSION } from "./releaseInfo";
import type { DownloadEvent, UpdateProxySettings } from "./updateCommands";

export const PENDING_UPDATE_VERSION_KEY = "mivora.pending-update-version";
export const FIRST_CHECK_DELAY_MS = 5_000;
export const CHECK_INTERVAL_MS = 30 * 60_000;
/** The downloaded amount is redrawn in steps of this size (or when the percent changes). */
export const PROGRESS_STEP_BYTES = 128 * 1024;
export const NO_VERIFIED_DOWNLOAD = "No verified update has been downloaded";

export type UpdatePhase = "idle" | "checking" | "available" | "downloading" | "ready" | "installing" | "error";
export type UpdateErrorStage = "check" | "download" | "install";

/** One place an update can be downloaded from: the feed's label and the host's handle. */
export interface UpdateSource {
    host: string;
    rid: number;
}

/** The update a check found. */
export interface FoundUpdate {
    currentVersion: string;
    version: string;
    date: string | null;
    body: string | null;
    /** The primary source first, then the alternate. */
    sources: UpdateSource[];
}

export interface UpdateState {
    phase: UpdatePhase;
    currentVersion: string;
    availableVersion: string | null;
    releaseNotes: string | null;
    downloadedBytes: number;
    totalBytes: number | null;
    percent: number | null;
    error: string | null;
    errorStage: UpdateErrorStage | null;
    modalOpen: boolean;
}

export function initialUpdateState(): UpdateState {
    return {
        phase: "idle",
        currentVersion: APP_VERSION,
        availableVersion: null,
        releaseNotes: null,
        downloadedBytes: 0,
        totalBytes: null,
        percent: null,
        error: null,
        errorStage: null,
        modalOpen: false,
    };
}

const optionalText = (value: unknown): string | null => (typeof value === "string" ? value : null);
const isHandle = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value) && value >= 0;

/** The check's answer as an update with its sources; null for "no update". Throws on an answer
 * that is neither. */
export function parseFoundUpdate(value: unknown): FoundUpdate | null {
    if (value === null || value === undefined) return null;
    if (!isRecord(value) || !isHandle(value.rid) || typeof value.version !== "string" || value.version === "")
        throw new Error("The update check answered an unreadable update");
    const sources: UpdateSource[] = [{ host: optionalText(value.host) ?? "", rid: value.rid }];
    const alternate = value.alternate;
    if (Array.isArray(alternate) && alternate.length === 2 && isHandle(alternate[0]) && typeof alternate[1] === "string")
        sources.push({ host: alternate[1], rid: alternate[0] });
    return {
        currentVersion: optionalText(value.currentVersion) ?? APP_VERSION,
        version: value.version,
        date: optionalText(value.date),
        body: optionalText(value.body),
        sources,
    };
}

/** Download progress as it is counted, and whether what is shown needs redrawing. */
export interface DownloadProgress {
    downloadedBytes: number;
    totalBytes: number | null;
    percent: number | null;
}

export function progressAfter(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
    switch (event.event) {
        case "Started": {
            const length = event.data.contentLength;
            const total = typeof length === "number" && length > 0 ? length : null;
            return { downloadedBytes: 0, totalBytes: total, percent: total === null ? null : 0 };
        }
        case "Progress": {
            const downloaded = progress.downloadedBytes + Math.max(0, event.data.chunkLength);
            const percent = progress.totalBytes === null ? null : Math.min(100, Math.round((downloaded / progress.totalBytes) * 100));
            return { downloadedBytes: downloaded, totalBytes: progress.totalBytes, percent };
        }
        case "Finished":
            return { downloadedBytes: progress.totalBytes ?? progress.downloadedBytes, totalBytes: progress.totalBytes, percent: 100 };
    }
}

/** Whether the shown progress changes: another percent, or another 128 KiB step. */
export function progressShowsChange(shown: DownloadProgress, next: DownloadProgress): boolean {
    return (
        shown.percent !== next.percent ||
        shown.totalBytes !== next.totalBytes ||
        Math.floor(shown.downloadedBytes / PROGRESS_STEP_BYTES) !== Math.floor(next.downloadedBytes / PROGRESS_STEP_BYTES)
    );
}

export interface UpdateFlowDeps {
    check(settings: UpdateProxySettings): Promise<unknown>;
    download(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void>;
    install(rid: number): Promise<void>;
    close(rid: number): Promise<void>;
    proxySettings(): UpdateProxySettings;
    /** Saves the persistent settings before the application goes away for the install. */
    saveSettings(): Promise<void>;
    storage(): StorageLike | null;
    log(message: string, error: unknown): void;
    setTimeout(callback: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
}

/** What a check ended in, for the caller that asked. */
export type CheckOutcome = "available" | "up-to-date" | "error";

export class ApplicationUpdateFlow {
    readonly store: StoreApi<UpdateState> = createStore<UpdateState>(() => initialUpdateState());
    private found: FoundUpdate | null = null;
    private downloaded: UpdateSource | null = null;
    private checking: Promise<CheckOutcome> | null = null;
    private downloading: Promise<void> | null = null;

    constructor(private readonly deps: UpdateFlowDeps) {}

    get state(): UpdateState {
        return this.store.getState();
    }

    private set(patch: Partial<UpdateState>) {
        this.store.setState(patch);
    }

    /** An update is being downloaded or installed: the window must stay open. */
    inProgress(): boolean {
        return this.state.phase === "downloading" || this.state.phase === "installing";
    }

    openDialog() {
        this.set({ modalOpen: true });
    }

    /** Closes the dialog, except while installing. */
    closeDialog() {
        if (this.state.phase !== "installing") this.set({ modalOpen: false });
    }

    /** Checks for an update. A manual check opens the dialog with what it found or its error. */
    async check(options: { manual: boolean }): Promise<CheckOutcome> {
        if (this.checking !== null) {
            const outcome = await this.checking.catch((): CheckOutcome => "error");
            if (options.manual && outcome === "available") this.openDialog();
            return outcome;
        }
        const known = this.state.phase;
        if (this.found !== null && (known === "available" || known === "downloading" || known === "ready" || known === "installing")) {
            if (options.manual) this.openDialog();
            return "available";
        }
        const run = this.runCheck(options.manual);
        this.checking = run;
        try {
            return await run;
        } finally {
            if (this.checking === run) this.checking = null;
        }
    }

    private async runCheck(manual: boolean): Promise<CheckOutcome> {
        this.set({ phase: "checking", error: null, errorStage: null });
        let update: FoundUpdate | null;
        try {
            update = parseFoundUpdate(await this.deps.check(this.deps.proxySettings()));
        } catch (error) {
            this.deps.log("Failed to check for application updates:", error);
            if (manual) this.set({ phase: "error", error: errorText(error), errorStage: "check", modalOpen: true });
            else this.set({ phase: "idle" });
            return "error";
        }
        if (update === null) {
            this.set({ ...initialUpdateState(), modalOpen: this.state.modalOpen && manual });
            return "up-to-date";
        }
        this.replaceFound(update);
        this.set({
            phase: "available",
            currentVersion: update.currentVersion,
            availableVersion: update.version,
            releaseNotes: update.body,
            downloadedBytes: 0,
            totalBytes: null,
            percent: null,
            error: null,
            errorStage: null,
            modalOpen: this.state.modalOpen || manual,
        });
        void this.download();
        return "available";
    }

    private replaceFound(update: FoundUpdate) {
        const previous = this.found;
        this.found = update;
        this.downloaded = null;
        if (previous === null) return;
        for (const source of previous.sources) {
            this.deps.close(source.rid).catch((error) => this.deps.log("Failed to close superseded application update:", error));
        }
    }

    /** Downloads the known update, trying each source in turn; without one a manual check runs. */
    download(): Promise<void> {
        if (this.downloading !== null) return this.downloading;
        if (this.found === null) return this.check({ manual: true }).then(() => undefined);
        const run = this.runDownload(this.found);
        this.downloading = run;
        const clear = () => {
            if (this.downloading === run) this.downloading = null;
        };
        run.then(clear, clear);
        return run;
    }

    private async runDownload(update: FoundUpdate): Promise<void> {
        const failures: string[] = [];
        this.set({ phase: "downloading", downloadedBytes: 0, totalBytes: null, percent: null, error: null, errorStage: null });
        for (const source of update.sources) {
            let progress: DownloadProgress = { downloadedBytes: 0, totalBytes: null, percent: null };
            let shown = progress;
            this.set({ ...progress });
            try {
                await this.deps.download(source.rid, (event) => {
                    progress = progressAfter(progress, event);
                    if (this.found !== update || !progressShowsChange(shown, progress)) return;
                    shown = progress;
                    this.set({ ...progress });
                });
            } catch (error) {
                failures.push(`${source.host}: ${errorText(error)}`);
                continue;
            }
            if (this.found !== update) return;
            this.downloaded = source;
            this.set({ phase: "ready", percent: 100, downloadedBytes: progress.totalBytes ?? progress.downloadedBytes, totalBytes: progress.totalBytes });
            return;
        }
        if (this.found !== update) return;
        this.set({ phase: "error", error: failures.join("\n"), errorStage: "download", downloadedBytes: 0, totalBytes: null, percent: null });
    }

    /** Installs the downloaded update (the dialog asks first when turns run or tabs are unsaved). */
    async install(): Promise<void> {
        if (this.state.phase === "installing") return;
        const source = this.downloaded;
        this.set({ phase: "installing", modalOpen: true, error: null, errorStage: null });
        try {
            await this.deps.saveSettings();
            if (source === null) throw new Error(NO_VERIFIED_DOWNLOAD);
            writeItem(this.deps.storage(), PENDING_UPDATE_VERSION_KEY, this.found?.version ?? null);
            await this.deps.install(source.rid);
        } catch (error) {
            writeItem(this.deps.storage(), PENDING_UPDATE_VERSION_KEY, null);
            this.deps.log("Failed to install application update:", error);
            this.set({ phase: "ready", error: errorText(error), errorStage: "install" });
        }
    }

    /** The retry of the dialog's button: what failed runs again. */
    retry(): Promise<unknown> {
        switch (this.state.errorStage) {
            case "install":
                return this.install();
            case "download":
                return this.download();
            default:
                return this.check({ manual: true });
        }
    }

    /** The window "main" only: a check 5 s after start, then every 30 minutes. Returns the stop. */
    startAutomaticChecks(windowLabel: string): () => void {
        if (windowLabel !== "main") return () => undefined;
        let handle: unknown = null;
        let stopped = false;
        const schedule = (ms: number) => {
            handle = this.deps.setTimeout(() => {
                if (stopped) return;
                void this.check({ manual: false }).finally(() => {
                    if (!stopped) schedule(CHECK_INTERVAL_MS);
                });
            }, ms);
        };
        schedule(FIRST_CHECK_DELAY_MS);
        return () => {
            stopped = true;
            if (handle !== null) this.deps.clearTimeout(handle);
        };
    }

    /** After a restart (window "main"): the version an install was started for, removed from
     * storage; returned when it is the running version, so that its success can be shown. */
    takeInstalledVersion(): string | null {
        const storage = this.deps.storage();
        const pending = readItem(storage, PENDING_UPDATE_VERSION_KEY);
        if (pending === null) return null;
        writeItem(storage, PENDING_UPDATE_VERSION_KEY, null);
        return pending === this.state.currentVersion ? pending : null;
    }
}

/** Sizes as the dialog writes them: B below 1,024, else KB, MB or GB (powers of 1,024) with one
 * decimal from 10 up and two below, in the interface language's number format. */
export function formatBytes(bytes: number, locale: string): string {
    if (bytes < 1024) return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(Math.max(0, bytes))} B`;
    const units = ["KB", "MB", "GB"] as const;
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit += 1;
    }
    const digits = value >= 10 ? 1 : 2;
    return `${new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value)} ${units[unit]}`;
}

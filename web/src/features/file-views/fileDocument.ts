// One open project file, shared by every view of it in the window: its status, the text being
// edited and the text last loaded or saved, with load, refresh, guarded save, pause and discard.
//
// Invariants:
// - dirty ⇔ content ≠ savedContent; a load never replaces typed text (it is skipped while dirty
//   unless forced, and its answer is dropped if the user typed meanwhile);
// - a save writes with `expected` = the raw text last read from disk (savedDiskContent), so a file
//   changed by someone else is never overwritten: the back end refuses and `conflict` is set;
// - one load, one refresh and one save run at a time (shared promises); every load, save and
//   discard raises the generation, and an answer of an older generation is dropped.
// The text is kept exactly as read: escape characters are shown by the editor and saved as they are.
import { FILE_WRITE_CONFLICT, type FileCommands, type ProjectFileKind, type ProjectFileStatus } from "./fileCommands";
import { errorText } from "../../core/errorText";

export interface FileDocumentState {
    status: ProjectFileStatus | null;
    loading: boolean;
    content: string;
    savedContent: string;
    savedDiskContent: string;
    encoding: string;
    imageSrc: string | null;
    pdfData: Uint8Array | null;
    error: string | null;
    conflict: boolean;
    saving: boolean;
    autoSavePaused: boolean;
}

export const READ_ONLY_ERROR = "File is read-only";

/** The key of a document: the JSON text of the pair, "\" as "/", no trailing "/", drive and UNC
 * paths lower-cased. */
export function fileDocumentKey(projectPath: string, path: string): string {
    return JSON.stringify([normalizeDocumentPath(projectPath), normalizeDocumentPath(path)]);
}

export function normalizeDocumentPath(path: string): string {
    let value = path.replace(/\\/g, "/");
    while (value.length > 1 && value.endsWith("/")) value = value.slice(0, -1);
    if (/^[a-zA-Z]:/.test(value) || value.startsWith("//")) value = value.toLowerCase();
    return value;
}

const OFFICE_EXTENSIONS = new Set(["doc", "docx", "dot", "dotx", "rtf", "odt", "xls", "xlsx", "xlsm", "xlsb", "ods", "csv", "ppt", "pptx", "ppsx", "odp"]);

export function extensionOf(path: string): string {
    const name = path.split(/[\\/]/).pop() ?? "";
    const dot = name.lastIndexOf(".");
    return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function isOfficePath(path: string): boolean {
    return OFFICE_EXTENSIONS.has(extensionOf(path));
}

export function isMarkdownPath(path: string): boolean {
    const extension = extensionOf(path);
    return extension === "md" || extension === "markdown";
}

type Listener = () => void;

export class FileDocument {
    private state: FileDocumentState;
    private readonly listeners = new Set<Listener>();
    private generation = 0;
    private edits = 0;
    private pauses = 0;
    private loadRun: Promise<void> | null = null;
    private refreshRun: Promise<void> | null = null;
    private saveRun: Promise<boolean> | null = null;

    constructor(
        readonly projectPath: string,
        readonly path: string,
        private readonly commands: FileCommands,
        private readonly notifySaved: (projectPath: string, path: string) => void = () => undefined,
    ) {
        this.state = {
            status: null, loading: true, content: "", savedContent: "", savedDiskContent: "", encoding: "utf-8",
            imageSrc: null, pdfData: null, error: null, conflict: false, saving: false, autoSavePaused: false,
        };
    }

    get snapshot(): FileDocumentState {
        return this.state;
    }

    get dirty(): boolean {
        return this.state.content !== this.state.savedContent;
    }

    get busy(): boolean {
        return this.loadRun !== null || this.saveRun !== null || this.refreshRun !== null;
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private set(patch: Partial<FileDocumentState>): void {
        this.state = { ...this.state, ...patch };
        for (const listener of [...this.listeners]) listener();
    }

    /** The user typed: the new text of the editor. */
    edit(content: string): void {
        if (content === this.state.content) return;
        this.edits += 1;
        this.set({ content });
    }

    load(force = false): Promise<void> {
        if (this.loadRun !== null) return this.loadRun;
        if (this.saveRun !== null || (!force && this.dirty)) return Promise.resolve();
        const generation = ++this.generation;
        const edits = this.edits;
        this.set({ loading: this.state.status === null, error: null });
        const current = () => generation === this.generation && edits === this.edits;
        const run = (async () => {
            try {
                const status = await this.commands.inspect(this.projectPath, this.path);
                if (!current()) return;
                if (status.kind === "text") {
                    const file = await this.commands.readText(this.projectPath, this.path);
                    if (!current()) return;
                    this.set({
                        status: { ...status, readOnly: file.readOnly, sizeBytes: file.sizeBytes, largeFile: file.largeFile, modifiedAtMs: file.modifiedAtMs },
                        content: file.content, savedContent: file.content, savedDiskContent: file.content, encoding: file.encoding,
                        conflict: false, loading: false,
                    });
                } else if (status.kind === "image") {
                    const imageSrc = await this.commands.readImage(this.projectPath, this.path);
                    if (current()) this.set({ status, imageSrc, loading: false });
                } else if (status.kind === "pdf") {
                    const pdfData = await this.commands.readPdf(this.projectPath, this.path);
                    if (current()) this.set({ status, pdfData, loading: false });
                } else if (current()) {
                    this.set({ status, loading: false });
                }
            } catch (error) {
                if (generation === this.generation) this.set({ error: errorText(error), loading: false });
            } finally {
                if (this.state.loading && generation === this.generation) this.set({ loading: false });
            }
        })();
        this.loadRun = run.finally(() => {
            this.loadRun = null;
        });
        return this.loadRun;
    }

    refresh(): Promise<void> {
        if (this.refreshRun !== null) return this.refreshRun;
        if (this.loadRun !== null || this.saveRun !== null) return Promise.resolve();
        const run = (async () => {
            const known = this.state.status;
            let status: ProjectFileStatus;
            try {
                status = await this.commands.inspect(this.projectPath, this.path);
            } catch (error) {
                this.set({ error: errorText(error) });
                return;
            }
            if (known !== null && status.modifiedAtMs === known.modifiedAtMs && status.sizeBytes === known.sizeBytes) return;
            if (this.dirty) this.set({ conflict: true });
            else await this.load();
        })();
        this.refreshRun = run.finally(() => {
            this.refreshRun = null;
        });
        return this.refreshRun;
    }

    save(force = false): Promise<boolean> {
        if (this.pauses > 0) return Promise.resolve(false);
        if (this.saveRun !== null) return this.saveRun;
        if (!this.dirty) return Promise.resolve(true);
        if (this.state.status?.kind !== "text" || this.state.status.readOnly) return Promise.resolve(false);
        const generation = ++this.generation;
        const stale = () => generation !== this.generation || this.pauses > 0;
        this.set({ saving: true });
        const run = (async (): Promise<boolean> => {
            let forced = force;
            try {
                while (this.dirty) {
                    const status = await this.commands.inspect(this.projectPath, this.path);
                    if (stale()) return false;
                    if (status.readOnly) {
                        this.set({ error: READ_ONLY_ERROR });
                        return false;
                    }
                    if (!forced && (this.state.conflict || status.modifiedAtMs !== this.state.status?.modifiedAtMs)) {
                        this.set({ conflict: true });
                        return false;
                    }
                    let expected = { content: this.state.savedDiskContent, encoding: this.state.encoding };
                    if (forced) {
                        const fresh = await this.commands.readText(this.projectPath, this.path);
                        if (stale()) return false;
                        expected = { content: fresh.content, encoding: fresh.encoding };
                    }
                    const written = this.state.content;
                    const encoding = this.state.encoding || "utf-8";
                    await this.commands.write(this.projectPath, this.path, written, encoding, expected);
                    if (stale()) return false;
                    const back = await this.commands.readText(this.projectPath, this.path);
                    if (stale()) return false;
                    if (back.content !== written) {
                        this.set({ conflict: true });
                        return false;
                    }
                    this.set({
                        status: { ...status, readOnly: back.readOnly, sizeBytes: back.sizeBytes, largeFile: back.largeFile, modifiedAtMs: back.modifiedAtMs },
                        encoding: back.encoding, savedContent: written, savedDiskContent: back.content, error: null, conflict: false,
                    });
                    forced = false;
                }
                this.notifySaved(this.projectPath, this.path);
                return true;
            } catch (error) {
                const text = errorText(error);
                if (text.includes(FILE_WRITE_CONFLICT)) this.set({ conflict: true });
                else this.set({ error: text });
                return false;
            } finally {
                this.set({ saving: false });
            }
        })();
        this.saveRun = run.finally(() => {
            this.saveRun = null;
        });
        return this.saveRun;
    }

    /** Pauses automatic saving until the returned function is called (once). */
    pauseAutoSave(): () => void {
        this.pauses += 1;
        this.set({ autoSavePaused: true });
        let released = false;
        return () => {
            if (released) return;
            released = true;
            this.pauses -= 1;
            if (this.pauses === 0) this.set({ autoSavePaused: false });
        };
    }

    async discardChanges(): Promise<void> {
        const release = this.pauseAutoSave();
        try {
            this.generation += 1;
            this.edits += 1;
            this.set({ content: this.state.savedContent, conflict: false, error: null });
            await Promise.allSettled([this.saveRun, this.loadRun].filter((run) => run !== null));
            await this.load(true);
        } finally {
            release();
        }
    }
}

export interface Timers {
    setTimeout(callback: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
}

const EXPIRY_MS = 30_000;

/** The window's documents by key, with leases: a document whose last lease ended goes 30 s later,
 * unless it is busy or dirty then (it is checked again whenever its state changes). */
export class FileDocumentRegistry {
    private readonly documents = new Map<string, { document: FileDocument; leases: number; timer: unknown; unsubscribe: () => void }>();
    private readonly listeners = new Set<Listener>();

    constructor(
        private readonly commands: FileCommands,
        private readonly notifySaved: (projectPath: string, path: string) => void = () => undefined,
        private readonly timers: Timers = { setTimeout: (callback, ms) => window.setTimeout(callback, ms), clearTimeout: (handle) => window.clearTimeout(handle as number) },
    ) {}

    /** Takes a lease on a document (creating it); the returned function ends the lease. */
    lease(projectPath: string, path: string): { document: FileDocument; release: () => void } {
        const key = fileDocumentKey(projectPath, path);
        let entry = this.documents.get(key);
        if (entry === undefined) {
            const document = new FileDocument(projectPath, path, this.commands, this.notifySaved);
            const created: { document: FileDocument; leases: number; timer: unknown; unsubscribe: () => void } = { document, leases: 0, timer: null, unsubscribe: () => undefined };
            created.unsubscribe = document.subscribe(() => {
                if (created.leases === 0 && created.timer === null) this.scheduleExpiry(key);
                this.changed();
            });
            entry = created;
            this.documents.set(key, entry);
        }
        const current = entry;
        current.leases += 1;
        if (current.timer !== null) {
            this.timers.clearTimeout(current.timer);
            current.timer = null;
        }
        let released = false;
        return {
            document: current.document,
            release: () => {
                if (released) return;
                released = true;
                current.leases -= 1;
                if (current.leases === 0) this.scheduleExpiry(key);
            },
        };
    }

    private scheduleExpiry(key: string): void {
        const entry = this.documents.get(key);
        if (entry === undefined || entry.leases > 0) return;
        if (entry.timer !== null) this.timers.clearTimeout(entry.timer);
        entry.timer = this.timers.setTimeout(() => {
            entry.timer = null;
            if (entry.leases > 0) return;
            const document = entry.document;
            if (document.busy || document.dirty || document.snapshot.saving || document.snapshot.loading) return; // checked again on its next change
            entry.unsubscribe();
            this.documents.delete(key);
            this.changed();
        }, EXPIRY_MS);
    }

    get(projectPath: string, path: string): FileDocument | undefined {
        return this.documents.get(fileDocumentKey(projectPath, path))?.document;
    }

    all(): FileDocument[] {
        return [...this.documents.values()].map((entry) => entry.document);
    }

    /** Documents that are saving or dirty (for the close and exit prompts). */
    unsaved(): FileDocument[] {
        return this.all().filter((document) => document.dirty || document.snapshot.saving);
    }

    async saveAll(): Promise<FileDocument[]> {
        await Promise.all(this.unsaved().map((document) => document.save()));
        return this.unsaved();
    }

    pauseAll(): () => void {
        const releases = this.all().map((document) => document.pauseAutoSave());
        return () => releases.forEach((release) => release());
    }

    async discardAll(paths?: Iterable<string>): Promise<void> {
        const wanted = paths === undefined ? null : new Set([...paths].map(normalizeDocumentPath));
        await Promise.all(this.all().filter((document) => wanted === null || wanted.has(normalizeDocumentPath(document.path))).map((document) => document.discardChanges()));
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private changed(): void {
        for (const listener of [...this.listeners]) listener();
    }
}

export function kindOfStatus(status: ProjectFileStatus | null, fallback: ProjectFileKind): ProjectFileKind {
    return status?.kind ?? fallback;
}

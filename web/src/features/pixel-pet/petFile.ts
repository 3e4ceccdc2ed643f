// The linked character file: what was last read of it, its last error, and the one place that reads
// and writes it. The main window watches the file (a read 1 s after the previous one ended); the
// settings page writes it. Both go through this module so that:
// - only one page operation runs at a time, and its result is applied only when no newer operation
//   started and the link did not change meanwhile (generation and revision);
// - a watch read that started before a link change or a write is discarded (revision);
// - a write always carries the content of the last read as the expected content, so a file changed
//   on disk since is never overwritten (the write fails with the conflict).
import { create } from "zustand";
import { folderOf, validatePetFile, type PetConfig } from "./petConfig";

export interface PetFileSnapshot {
    content: string;
    encoding: string;
}

export interface PetFileState {
    /** The linked file this state describes. */
    path: string | null;
    /** The last successful read (or write) of that file. */
    snapshot: PetFileSnapshot | null;
    /** Why the last read or validation failed; null after a good one. */
    error: string | null;
    /** Bumped by every link change and every write, to discard reads that started before. */
    revision: number;
}

export const usePetFileState = create<PetFileState>(() => ({ path: null, snapshot: null, error: null, revision: 0 }));

export interface PetFileIo {
    read(folder: string, path: string): Promise<PetFileSnapshot>;
    create(folder: string, name: string): Promise<void>;
    write(folder: string, path: string, content: string, expected: PetFileSnapshot): Promise<void>;
}

/** Links (or unlinks) a file: what was read of another file no longer counts. */
export function linkPetFile(path: string | null, snapshot: PetFileSnapshot | null = null): void {
    usePetFileState.setState((state) => ({ path, snapshot: path === null ? null : snapshot, error: null, revision: state.revision + 1 }));
}

export interface WatchOptions {
    io: PetFileIo;
    /** The linked path now (the store's pixelPetFilePath). */
    linkedPath(): string | null;
    /** A valid file's character, with its parsed JSON to store. */
    onConfig(config: PetConfig, raw: unknown): void;
    delayMs?: number;
    setTimer?: (run: () => void, ms: number) => unknown;
    clearTimer?: (handle: unknown) => void;
}

/** One watch read: returns whether anything changed. Exposed for tests; `watchPetFile` loops it. */
export async function readPetFileOnce(options: Pick<WatchOptions, "io" | "linkedPath" | "onConfig">): Promise<boolean> {
    const path = options.linkedPath();
    if (path === null) return false;
    const before = usePetFileState.getState();
    if (before.path !== path) linkPetFile(path);
    const revision = usePetFileState.getState().revision;
    let read: PetFileSnapshot;
    try {
        read = await options.io.read(folderOf(path), path);
    } catch (error) {
        if (usePetFileState.getState().revision !== revision || options.linkedPath() !== path) return false;
        usePetFileState.setState({ error: String(error instanceof Error ? error.message : error) });
        return true;
    }
    const now = usePetFileState.getState();
    if (now.revision !== revision || options.linkedPath() !== path) return false;
    if (now.snapshot !== null && now.snapshot.content === read.content && now.snapshot.encoding === read.encoding && now.error === null) return false;
    const checked = validatePetFile(read.content);
    if (!checked.ok) {
        usePetFileState.setState({ snapshot: read, error: checked.error });
        return true;
    }
    usePetFileState.setState({ snapshot: read, error: null });
    options.onConfig(checked.config, checked.raw);
    return true;
}

/** Watches the linked file until the returned function is called. */
export function watchPetFile(options: WatchOptions): () => void {
    const setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    let stopped = false;
    let timer: unknown = null;
    const loop = async () => {
        timer = null;
        try {
            await readPetFileOnce(options);
        } catch (error) {
            console.warn("Could not read the pixel pet file:", error);
        }
        if (!stopped) timer = setTimer(() => void loop(), options.delayMs ?? 1_000);
    };
    void loop();
    return () => {
        stopped = true;
        if (timer !== null) clearTimer(timer);
    };
}

export const NOT_READ_YET = "文件尚未成功读取，请等待自动加载后再保存。";

/**
 * Writes text to the linked file, expecting what was last read there, or `base` (what the text was
 * edited from) when given. The snapshot takes the new text; a conflict or any failure leaves the
 * state as it was and rejects.
 */
export async function writeLinkedPetFile(io: PetFileIo, path: string, content: string, base: PetFileSnapshot | null = null): Promise<void> {
    const state = usePetFileState.getState();
    if (state.path !== path || state.snapshot === null) throw new Error(NOT_READ_YET);
    await io.write(folderOf(path), path, content, base ?? state.snapshot);
    usePetFileState.setState((now) => ({ snapshot: { content, encoding: "utf-8" }, error: null, revision: now.revision + 1 }));
}

/**
 * Writes a file that may not exist yet (export): it is created when missing, then written with the
 * expected content of what is there (empty for a new file).
 */
export async function writeNewPetFile(io: PetFileIo, path: string, content: string, onlyIfMissing = false): Promise<boolean> {
    const folder = folderOf(path);
    let existing: PetFileSnapshot | null = null;
    try {
        existing = await io.read(folder, path);
    } catch {
        existing = null;
    }
    if (existing !== null && onlyIfMissing) return false;
    if (existing === null) {
        await io.create(folder, path.slice(folder === "/" ? 1 : folder.length + 1));
        existing = { content: "", encoding: "utf-8" };
    }
    await io.write(folder, path, content, existing);
    return true;
}

/** Runs page operations one at a time; a result counts only while it is the newest. */
export class PetFileOperations {
    private running = false;
    private generation = 0;

    get busy(): boolean {
        return this.running;
    }

    /**
     * Runs `work` unless another operation runs (then resolves to "busy"). `apply` gets the result
     * only when no newer operation started and the file's revision is still the one `work` ended
     * with; otherwise the result is "stale".
     */
    async run<T>(work: () => Promise<T>, apply: (value: T) => void): Promise<"done" | "busy" | "stale"> {
        if (this.running) return "busy";
        this.running = true;
        const generation = ++this.generation;
        try {
            const value = await work();
            const revision = usePetFileState.getState().revision;
            await Promise.resolve();
            if (generation !== this.generation || revision !== usePetFileState.getState().revision) return "stale";
            apply(value);
            return "done";
        } finally {
            this.running = false;
        }
    }

    /** Makes any operation still running stale (the link changed). */
    invalidate(): void {
        this.generation += 1;
    }
}

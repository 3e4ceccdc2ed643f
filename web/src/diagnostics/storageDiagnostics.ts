// `StorageDiagnostics`: counts and times the page's local-storage reads and writes, per key and
// operation, with a few call-stack samples and a heap sample every 2 s. Started only when the
// address carries "storageDiagnostics=1"; published as window.__MIVORA_STORAGE_DIAGNOSTICS__.
import { STORAGE_KEYS } from "../storage/storageKeys";

const NAMED_KEYS = new Set<string>([
    STORAGE_KEYS.appStore,
    STORAGE_KEYS.recentProjects,
    STORAGE_KEYS.clipboardCache,
    STORAGE_KEYS.projectIconColors,
    STORAGE_KEYS.bottomRunner,
    STORAGE_KEYS.auxiliaryDock,
    "mivora-memory-probe",
]);
const MAX_STACK_SAMPLES = 16;
const STACK_SAMPLE_INTERVAL_MS = 10_000;
const STACK_TEXT_LIMIT = 4096;
const STACK_LINES = 8;
const HEAP_SAMPLE_INTERVAL_MS = 2000;
const HEAP_SAMPLES = 60;

type Operation = "getItem" | "setItem";

export interface StorageOperationStats {
    calls: number;
    errors: number;
    characters: number;
    estimatedBytes: number;
    totalMs: number;
    longestMs: number;
}

export interface StorageDiagnosticsSnapshot {
    startedAt: number;
    operations: Record<string, Partial<Record<Operation, StorageOperationStats>>>;
    stackSamples: Array<{ key: string; operation: Operation; at: number; stack: string }>;
    heapSamples: Array<{ at: number; usedJSHeapSize: number; totalJSHeapSize: number }>;
}

export interface StorageDiagnostics {
    snapshot(): StorageDiagnosticsSnapshot;
    stop(): void;
}

declare global {
    interface Window {
        __MIVORA_STORAGE_DIAGNOSTICS__?: StorageDiagnostics;
    }
}

export function keyGroup(key: string): string {
    return NAMED_KEYS.has(key) ? key : "[other]";
}

export function trimStack(stack: string): string {
    return stack.slice(0, STACK_TEXT_LIMIT).split("\n").slice(0, STACK_LINES).join("\n");
}

export interface StorageDiagnosticsEnvironment {
    prototype: Pick<Storage, "getItem" | "setItem">;
    storage: Storage;
    now: () => number;
    heap: () => { usedJSHeapSize: number; totalJSHeapSize: number } | null;
}

export function createStorageDiagnostics(env: StorageDiagnosticsEnvironment): StorageDiagnostics {
    const { prototype, storage, now } = env;
    const original = { getItem: prototype.getItem, setItem: prototype.setItem };
    const snapshot: StorageDiagnosticsSnapshot = { startedAt: now(), operations: {}, stackSamples: [], heapSamples: [] };
    const lastSample = new Map<string, number>();

    const record = (key: string, operation: Operation, characters: number, elapsed: number, failed: boolean) => {
        const group = keyGroup(key);
        const perKey = (snapshot.operations[group] ??= {});
        const stats = (perKey[operation] ??= { calls: 0, errors: 0, characters: 0, estimatedBytes: 0, totalMs: 0, longestMs: 0 });
        stats.calls++;
        if (failed) stats.errors++;
        stats.characters += characters;
        stats.estimatedBytes += characters * 2;
        stats.totalMs += elapsed;
        stats.longestMs = Math.max(stats.longestMs, elapsed);
        const sampleKey = `${group}\u0000${operation}`;
        const at = now();
        const previous = lastSample.get(sampleKey);
        if (snapshot.stackSamples.length < MAX_STACK_SAMPLES && (previous === undefined || at - previous >= STACK_SAMPLE_INTERVAL_MS)) {
            lastSample.set(sampleKey, at);
            snapshot.stackSamples.push({ key: group, operation, at, stack: trimStack(new Error().stack ?? "") });
        }
    };

    prototype.getItem = function (this: Storage, key: string) {
        if (this !== storage) return original.getItem.call(this, key);
        const started = now();
        try {
            const value = original.getItem.call(this, key);
            record(String(key), "getItem", value?.length ?? 0, now() - started, false);
            return value;
        } catch (error) {
            record(String(key), "getItem", 0, now() - started, true);
            throw error;
        }
    };
    prototype.setItem = function (this: Storage, key: string, value: string) {
        if (this !== storage) return original.setItem.call(this, key, value);
        const started = now();
        const characters = String(value).length;
        try {
            original.setItem.call(this, key, value);
            record(String(key), "setItem", characters, now() - started, false);
        } catch (error) {
            record(String(key), "setItem", characters, now() - started, true);
            throw error;
        }
    };

    const sampleHeap = () => {
        const heap = env.heap();
        if (heap === null) return;
        snapshot.heapSamples.push({ at: now(), ...heap });
        if (snapshot.heapSamples.length > HEAP_SAMPLES) snapshot.heapSamples.shift();
    };
    const timer = setInterval(sampleHeap, HEAP_SAMPLE_INTERVAL_MS);

    let stopped = false;
    return {
        snapshot: () => structuredClone(snapshot),
        stop() {
            if (stopped) return;
            stopped = true;
            clearInterval(timer);
            prototype.getItem = original.getItem;
            prototype.setItem = original.setItem;
        },
    };
}

export function startStorageDiagnostics(): void {
    try {
        const diagnostics = createStorageDiagnostics({
            prototype: Storage.prototype,
            storage: window.localStorage,
            now: () => performance.now(),
            heap: () => {
                const memory = (performance as Performance & { memory?: { usedJSHeapSize: number; totalJSHeapSize: number } })
                    .memory;
                return memory ? { usedJSHeapSize: memory.usedJSHeapSize, totalJSHeapSize: memory.totalJSHeapSize } : null;
            },
        });
        window.__MIVORA_STORAGE_DIAGNOSTICS__ = diagnostics;
        window.addEventListener("pagehide", () => diagnostics.stop(), { once: true });
    } catch {
        console.warn("Storage diagnostics could not be started.");
    }
}

// The workspace-recovery switch: read from the application once per page, kept in browser storage
// under "mivora-workspace-recovery-settings", and followed through
// "workspace-restore-settings-changed".
import { parseJson, readItem, writeItem, type StorageLike } from "../../storage/browserStorage";
import { STORAGE_KEYS } from "../../storage/storageKeys";

export const WORKSPACE_RESTORE_SETTINGS_CHANGED = "workspace-restore-settings-changed";

export class RestoreSwitch {
    private value: boolean | null = null;
    private reading: Promise<boolean> | null = null;
    private readonly listeners = new Set<(enabled: boolean) => void>();

    constructor(
        private readonly read: () => Promise<boolean>,
        private readonly storage: () => StorageLike | null,
    ) {}

    /** The stored copy, for the time before the application answered. */
    cached(): boolean {
        const stored = parseJson(readItem(this.storage(), STORAGE_KEYS.workspaceRecoverySettings)) as { enabled?: unknown } | null;
        return typeof stored?.enabled === "boolean" ? stored.enabled : true;
    }

    /** The switch; the application is asked only the first time. A failed read falls back to the
     * stored copy. */
    get(): Promise<boolean> {
        if (this.value !== null) return Promise.resolve(this.value);
        if (this.reading === null) {
            this.reading = this.read().then(
                (enabled) => {
                    if (this.value === null) this.set(enabled === true);
                    return this.value!;
                },
                (error: unknown) => {
                    console.warn("Could not read the workspace restore setting:", error);
                    if (this.value === null) this.value = this.cached();
                    return this.value;
                },
            );
        }
        return this.reading;
    }

    current(): boolean {
        return this.value ?? this.cached();
    }

    /** A value from the application (its answer or the change event). */
    set(enabled: boolean): void {
        const changed = this.value !== enabled;
        this.value = enabled;
        writeItem(this.storage(), STORAGE_KEYS.workspaceRecoverySettings, JSON.stringify({ enabled }));
        if (changed) for (const listener of this.listeners) listener(enabled);
    }

    subscribe(listener: (enabled: boolean) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }
}

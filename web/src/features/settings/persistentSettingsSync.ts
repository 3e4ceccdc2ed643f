// `PersistentSettingsSync`: keeps one window's settings in step with the application's stored
// settings and with the other windows.
//
// The baseline is what the window knows to be stored, field by field. A save sends the fields that
// differ from it; an update from elsewhere replaces a field only where the window has no unsaved
// edit of its own; revisions keep a late, older update from overwriting a newer value.

export type SettingsObject = Record<string, unknown>;

export type SaveSender = (settings: SettingsObject, changedFields: string[]) => Promise<unknown>;

/** A save loop that keeps finding changes stops after this many rounds; the next change starts
 * it again. */
const MAX_SAVE_ROUNDS = 8;

function sameValue(a: unknown, b: unknown): boolean {
    return JSON.stringify(a) === JSON.stringify(b);
}

function asRevision(value: unknown): number | null {
    return typeof value === "number" && Number.isInteger(value) ? value : null;
}

export class PersistentSettingsSync {
    /** Fields the application's save never writes (they are stored by other paths): a change of
     * them alone is no reason to save. */
    private readonly unsaved: ReadonlySet<string>;
    private baseline: SettingsObject = {};
    private readonly revisions = new Map<string, number>();
    private saving: Promise<void> = Promise.resolve();

    constructor(unsaved: Iterable<string> = []) {
        this.unsaved = new Set(unsaved);
    }

    initialize(record: SettingsObject): void {
        this.baseline = { ...record };
        this.revisions.clear();
    }

    /** The fields whose local value is defined and differs from the baseline. */
    changes(local: SettingsObject): SettingsObject {
        const diff: SettingsObject = {};
        for (const [field, value] of Object.entries(local)) {
            if (value === undefined || this.unsaved.has(field)) continue;
            if (!sameValue(value, this.baseline[field])) diff[field] = value;
        }
        return diff;
    }

    /** Queues a save. Saves never overlap; changes made while one runs go out in its next round.
     * The promise rejects with the failure of the send. */
    save(read: () => SettingsObject, send: SaveSender): Promise<void> {
        const run = async () => {
            for (let round = 0; round < MAX_SAVE_ROUNDS; round++) {
                const local = read();
                const diff = this.changes(local);
                const fields = Object.keys(diff);
                if (fields.length === 0) return;
                const revision = await send(local, fields);
                this.acknowledge(diff, revision);
            }
        };
        const next = this.saving.then(run);
        this.saving = next.catch(() => undefined);
        return next;
    }

    acknowledge(diff: SettingsObject, revision: unknown): void {
        const number = asRevision(revision);
        for (const [field, value] of Object.entries(diff)) {
            const recorded = this.revisions.get(field);
            if (number !== null && recorded !== undefined && recorded > number) continue;
            this.baseline[field] = value;
            if (number !== null) this.revisions.set(field, number);
        }
    }

    /** Takes a record from elsewhere. Returns the fields the window should adopt. */
    receive(remote: SettingsObject, local: SettingsObject, revision?: unknown): SettingsObject {
        const number = asRevision(revision);
        const adopt: SettingsObject = {};
        for (const [field, value] of Object.entries(remote)) {
            const recorded = this.revisions.get(field);
            if (number !== null && recorded !== undefined && number < recorded) continue;
            const unedited = sameValue(local[field], this.baseline[field]);
            if (unedited || sameValue(local[field], value)) adopt[field] = value;
            this.baseline[field] = value;
            if (number !== null) this.revisions.set(field, number);
        }
        return adopt;
    }

    /** For tests and diagnostics. */
    baselineValue(field: string): unknown {
        return this.baseline[field];
    }
}

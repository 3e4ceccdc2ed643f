// Which agents' programs are installed, and in which version: inspect_agent_clis behind one cached,
// single-flight wrapper. A valid answer lists exactly the six agents of the registry; it is kept in
// local storage and reused for 5 hours, counted from its oldest check, unless a refresh is forced.
import { invoke } from "../bridge";
import { STORAGE_KEYS } from "../storage/storageKeys";
import { localStorageOrNull, parseJson, readItem, writeItem, type StorageLike } from "../storage/browserStorage";
import { isRecord } from "../core/values";
import { AGENT_IDS, isAgentId, type AgentId } from "./agentProfiles";

export interface AgentCliInfo {
    id: AgentId;
    name: string;
    command: string;
    installed: boolean;
    version: string | null;
    executablePath: string | null;
    checkedAt: number;
    error: string | null;
}

export const REGISTRY_OUT_OF_SYNC = "Native and frontend agent registries are out of sync";
export const INSPECTION_MAX_AGE_MS = 5 * 60 * 60 * 1000;

const optionalText = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The answer in registry order; null unless it lists each of the six agents exactly once with
 * `id`, `name`, `command`, `installed` and `checkedAt`. */
export function parseInspection(value: unknown): AgentCliInfo[] | null {
    if (!Array.isArray(value) || value.length !== AGENT_IDS.length) return null;
    const byId = new Map<AgentId, AgentCliInfo>();
    for (const entry of value) {
        if (!isRecord(entry) || !isAgentId(entry.id) || byId.has(entry.id)) return null;
        const { name, command, installed, checkedAt } = entry;
        if (typeof name !== "string" || typeof command !== "string" || typeof installed !== "boolean") return null;
        if (typeof checkedAt !== "number" || !Number.isFinite(checkedAt)) return null;
        byId.set(entry.id, {
            id: entry.id,
            name,
            command,
            installed,
            version: optionalText(entry.version),
            executablePath: optionalText(entry.executablePath),
            checkedAt,
            error: optionalText(entry.error),
        });
    }
    return AGENT_IDS.map((id) => byId.get(id)!);
}

/** Fresh while the oldest check is younger than 5 hours. */
export function inspectionIsFresh(result: readonly AgentCliInfo[], now: number): boolean {
    if (result.length === 0) return false;
    const oldest = Math.min(...result.map((entry) => entry.checkedAt));
    return now - oldest < INSPECTION_MAX_AGE_MS;
}

export interface InspectionDeps {
    inspect(): Promise<unknown>;
    storage(): StorageLike | null;
    now(): number;
}

const defaultDeps: InspectionDeps = {
    inspect: () => invoke<unknown>("inspect_agent_clis"),
    storage: localStorageOrNull,
    now: () => Date.now(),
};

/** The stored answer, whatever its age; null when there is none or it is not valid. */
export function storedInspection(deps: Pick<InspectionDeps, "storage"> = defaultDeps): AgentCliInfo[] | null {
    return parseInspection(parseJson(readItem(deps.storage(), STORAGE_KEYS.agentCliInspection)));
}

export class AgentCliInspection {
    private pending: Promise<AgentCliInfo[]> | null = null;

    constructor(private readonly deps: InspectionDeps = defaultDeps) {}

    stored(): AgentCliInfo[] | null {
        return storedInspection(this.deps);
    }

    /** The stored answer while it is fresh, else a new inspection (shared with one in flight).
     * `force` always inspects. */
    async get(options: { force?: boolean } = {}): Promise<AgentCliInfo[]> {
        if (!options.force) {
            const stored = this.stored();
            if (stored !== null && inspectionIsFresh(stored, this.deps.now())) return stored;
        }
        return this.inspect();
    }

    private inspect(): Promise<AgentCliInfo[]> {
        if (this.pending !== null) return this.pending;
        const run = (async () => {
            const result = parseInspection(await this.deps.inspect());
            if (result === null) throw new Error(REGISTRY_OUT_OF_SYNC);
            writeItem(this.deps.storage(), STORAGE_KEYS.agentCliInspection, JSON.stringify(result));
            return result;
        })();
        this.pending = run;
        const clear = () => {
            if (this.pending === run) this.pending = null;
        };
        run.then(clear, clear);
        return run;
    }
}

let shared: AgentCliInspection | null = null;

/** The window's one wrapper. */
export function agentCliInspection(): AgentCliInspection {
    shared ??= new AgentCliInspection();
    return shared;
}

// A dotted triple at the start or after a blank, "(" or "v", with an optional pre-release part.
const VERSION_IN_TEXT = /(?:^|[\s(v])(\d+\.\d+\.\d+(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?)/;

/** A version as the interface shows it: "v" + the first version number in the tool's text, else
 * the text itself. */
export function displayVersion(text: string): string {
    const found = VERSION_IN_TEXT.exec(text);
    return found ? `v${found[1]}` : text.trim();
}

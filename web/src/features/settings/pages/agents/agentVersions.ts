// Versions of the agents' programs: the number found in a program's version text, how an installed
// version compares with the latest published one, and the page's version checks (kept for the
// page's life across visits, repeated only after 30 minutes unless forced).
import { createStore } from "zustand/vanilla";
import type { AgentId } from "../../../../agents/agentProfiles";

export interface ParsedVersion {
    major: number;
    minor: number;
    patch: number;
    pre: string[];
}

// A dotted triple at the start or after a blank, "(" or "v", with an optional pre-release part.
const VERSION_IN_TEXT = /(?:^|[\s(v])(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*))?/;

/** The first version number in a program's version text; null when there is none. */
export function parseVersion(text: string | null | undefined): ParsedVersion | null {
    if (typeof text !== "string") return null;
    const found = VERSION_IN_TEXT.exec(text);
    if (found === null) return null;
    return { major: Number(found[1]), minor: Number(found[2]), patch: Number(found[3]), pre: found[4] === undefined ? [] : found[4].split(".") };
}

const NUMERIC = /^\d+$/;

function comparePart(a: string | undefined, b: string | undefined): number {
    if (a === b) return 0;
    if (a === undefined) return -1;
    if (b === undefined) return 1;
    const aNumber = NUMERIC.test(a);
    const bNumber = NUMERIC.test(b);
    if (aNumber && bNumber) return Math.sign(Number(a) - Number(b));
    if (aNumber) return -1;
    if (bNumber) return 1;
    return a < b ? -1 : 1;
}

/** Major, minor and patch as numbers, then the pre-release: none is greater than some; parts one by
 * one, numbers as numbers, a number below a text, texts by character code, a missing part lower. */
export function compareVersions(a: ParsedVersion, b: ParsedVersion): number {
    for (const key of ["major", "minor", "patch"] as const) if (a[key] !== b[key]) return Math.sign(a[key] - b[key]);
    if (a.pre.length === 0 || b.pre.length === 0) return a.pre.length === b.pre.length ? 0 : a.pre.length === 0 ? 1 : -1;
    for (let index = 0; index < Math.max(a.pre.length, b.pre.length); index += 1) {
        const order = comparePart(a.pre[index], b.pre[index]);
        if (order !== 0) return order;
    }
    return 0;
}

export type UpdateStatus = "updateAvailable" | "ahead" | "upToDate" | "unknown";

export function updateStatus(installed: string | null | undefined, latest: string | null | undefined): UpdateStatus {
    const mine = parseVersion(installed);
    const published = parseVersion(latest);
    if (mine === null || published === null) return "unknown";
    const order = compareVersions(mine, published);
    return order < 0 ? "updateAvailable" : order > 0 ? "ahead" : "upToDate";
}

export const VERSION_CHECK_FRESH_MS = 30 * 60_000;

export interface VersionCheck {
    status: "checking" | "success" | "error";
    latest: string | null;
    checkedAt: number;
    /** The last successful answer's time, kept across a later failure. */
    succeededAt: number | null;
}

export type VersionChecksState = Partial<Record<AgentId, VersionCheck>>;

export interface VersionCheckDeps {
    check(agentId: AgentId): Promise<string>;
    now(): number;
}

/** The latest versions of the agents, checked one request per agent. */
export class VersionChecks {
    readonly store = createStore<VersionChecksState>(() => ({}));

    constructor(private readonly deps: VersionCheckDeps) {}

    /** Checks every agent, skipping one whose check runs and, unless forced, one whose last
     * successful check is younger than 30 minutes. */
    refresh(agentIds: readonly AgentId[], force: boolean): Promise<void[]> {
        return Promise.all(agentIds.map((agentId) => this.refreshOne(agentId, force)));
    }

    private async refreshOne(agentId: AgentId, force: boolean): Promise<void> {
        const previous = this.store.getState()[agentId];
        if (previous?.status === "checking") return;
        if (!force && previous?.succeededAt != null && this.deps.now() - previous.succeededAt < VERSION_CHECK_FRESH_MS) return;
        this.set(agentId, { status: "checking", latest: previous?.latest ?? null, checkedAt: previous?.checkedAt ?? 0, succeededAt: previous?.succeededAt ?? null });
        try {
            const latest = await this.deps.check(agentId);
            const now = this.deps.now();
            this.set(agentId, { status: "success", latest, checkedAt: now, succeededAt: now });
        } catch {
            // The last good answer stays shown beside the failure.
            this.set(agentId, { status: "error", latest: previous?.latest ?? null, checkedAt: this.deps.now(), succeededAt: previous?.succeededAt ?? null });
        }
    }

    private set(agentId: AgentId, check: VersionCheck) {
        this.store.setState({ [agentId]: check });
    }
}

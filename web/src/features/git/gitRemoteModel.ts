// Pure rules of the panel's remote half: how a failed remote operation is explained, when the
// background fetch may try again (interval doubled per failure, at most an hour), how pages of the
// commit graph join, and the folder name a clone address suggests.
//
// Invariants: classifyGitFailure never returns an empty detail; a graph holds each oid once, in
// the order the pages gave them; a page shorter than its size ends the history.

export type GitFailureKind =
    | "localChangesWouldBeOverwritten"
    | "authenticationFailed"
    | "repositoryNotFound"
    | "timeout"
    | "networkInterrupted"
    | "generic";

export const FAILURE_KEYS: Record<Exclude<GitFailureKind, "generic">, string> = {
    localChangesWouldBeOverwritten: "sidebar.gitPullLocalChangesBlocked",
    authenticationFailed: "sidebar.gitRemoteAuthenticationFailed",
    repositoryNotFound: "sidebar.gitRemoteRepositoryNotFound",
    timeout: "sidebar.gitRemoteTimeout",
    networkInterrupted: "sidebar.gitRemoteNetworkInterrupted",
};

const ESCAPES = /\u001b\[[0-9;?]*[ -/]*[@-~]|\u001b\][^\u0007]*\u0007/g;
const PROGRESS = /^(remote:\s*)?(enumerating objects|counting objects|compressing objects|receiving objects|resolving deltas|total\s)/i;

export function classifyGitFailure(text: string, limit = 180): { kind: GitFailureKind; detail: string } {
    const clean = text.replace(ESCAPES, "").replace(/\r\n?/g, "\n");
    const t = clean.toLowerCase();
    let kind: GitFailureKind = "generic";
    if (/local changes to the following files would be overwritten by[\s\S]*(merge|checkout)/.test(t) || t.includes("please commit your changes or stash them"))
        kind = "localChangesWouldBeOverwritten";
    else if (t.includes("authentication failed") || t.includes("could not read username") || /permission denied[\s\S]*\(publickey\)/.test(t) || /http (401|403)/.test(t))
        kind = "authenticationFailed";
    else if (/repository[^\n]*? not found/.test(t) || t.includes("does not appear to be a git repository")) kind = "repositoryNotFound";
    else if (t.includes("timed out") || t.includes("operation timeout") || t.includes("operation too slow")) kind = "timeout";
    else if (/curl\s+(18|35|52|55|56)\b/.test(t) || t.includes("early eof") || t.includes("unexpected disconnect") || /connection[\s\S]*?(reset|closed|aborted)/.test(t) || /schannel|tls|ssl/.test(t))
        kind = "networkInterrupted";
    const lines: string[] = [];
    for (const raw of clean.split("\n")) {
        const line = raw.trim();
        if (line && !PROGRESS.test(line) && !lines.includes(line)) lines.push(line);
    }
    const flagged = lines.filter((line) => /^(fatal|error):/i.test(line));
    const chosen = flagged.length > 0 ? flagged.slice(-2) : lines.slice(-1);
    let detail = chosen.join("\n");
    if (detail.length > limit) detail = `${detail.slice(0, limit - 1)}…`;
    return { kind, detail: detail || "Git operation failed" };
}

export interface FetchState {
    fetching: boolean;
    lastSuccessAt: number | null;
    lastAttemptAt: number | null;
    failures: number;
    error: string | null;
}

export const initialFetchState = (): FetchState => ({ fetching: false, lastSuccessAt: null, lastAttemptAt: null, failures: 0, error: null });

/** The wait after the last attempt: the interval doubled per failure (at most 4 times), at most an hour. */
export function fetchBackoffMs(intervalMinutes: number, failures: number): number {
    return Math.min(3_600_000, intervalMinutes * 60_000 * 2 ** Math.min(failures, 4));
}

export function mayAttemptFetch(state: FetchState, intervalMinutes: number, busy: boolean, now: number, forced = false): boolean {
    if (state.fetching || busy) return false;
    if (forced || state.lastAttemptAt === null) return true;
    return now - state.lastAttemptAt >= fetchBackoffMs(intervalMinutes, state.failures);
}

export function afterFetch(state: FetchState, now: number, outcome: { success: boolean; message: string }): FetchState {
    return outcome.success
        ? { fetching: false, lastSuccessAt: now, lastAttemptAt: now, failures: 0, error: null }
        : { ...state, fetching: false, lastAttemptAt: now, failures: state.failures + 1, error: outcome.message };
}

export interface GraphCommit {
    oid: string;
    shortOid: string;
    summary: string;
    authorName: string;
    authorEmail: string;
    timestampMs: number;
    parentOids: string[];
    refs: { name: string; kind: string }[];
}

export const GRAPH_PAGE = 100;

/** Appends a page, skipping commits already present; `more` while the page was full. */
export function appendGraphPage(current: GraphCommit[], page: GraphCommit[]): { commits: GraphCommit[]; more: boolean } {
    const seen = new Set(current.map((c) => c.oid));
    return { commits: [...current, ...page.filter((c) => !seen.has(c.oid))], more: page.length >= GRAPH_PAGE };
}

/** One lane per line of descent: each commit takes the lane that waits for it, else a free one. */
export function assignLanes(commits: GraphCommit[]): number[] {
    const lanes: (string | null)[] = [];
    return commits.map((commit) => {
        let lane = lanes.indexOf(commit.oid);
        if (lane < 0) {
            lane = lanes.indexOf(null);
            if (lane < 0) lane = lanes.push(null) - 1;
        }
        for (let i = 0; i < lanes.length; i++) if (i !== lane && lanes[i] === commit.oid) lanes[i] = null;
        lanes[lane] = commit.parentOids[0] ?? null;
        for (const parent of commit.parentOids.slice(1)) if (!lanes.includes(parent)) {
            const free = lanes.indexOf(null);
            if (free < 0) lanes.push(parent);
            else lanes[free] = parent;
        }
        return lane;
    });
}

/** The last path segment of a clone address without query, fragment, trailing separators and ".git". */
export function cloneFolderName(url: string): string {
    const bare = url.trim().replace(/[?#].*$/, "").replace(/[\\/]+$/, "");
    const segment = bare.split(/[\\/:]/).pop() ?? "";
    return segment.replace(/\.git$/i, "");
}

export interface CloneEvent {
    taskId: string;
    status: "progress" | "completed" | "cancelled" | "failed";
    stage: string | null;
    progressPercent: number | null;
    current: number | null;
    total: number | null;
    transferred: string | null;
    speed: string | null;
}

export function cloneProgressText(event: CloneEvent, stageLabel: (stage: string) => string): string {
    const parts: string[] = [];
    if (event.stage) parts.push(stageLabel(event.stage));
    if (event.progressPercent !== null) parts.push(`${event.progressPercent}%`);
    if (event.current !== null && event.total !== null) parts.push(`${event.current}/${event.total}`);
    if (event.transferred) parts.push(event.transferred);
    if (event.speed) parts.push(event.speed);
    return parts.join(" · ");
}

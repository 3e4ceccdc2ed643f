// The skills page's model: the catalogue's locations grouped into skills, the filters with their
// counts, paging, which locations may be switched, which agents read a skills folder, and when the
// editor's draft may be saved.
//
// Invariants:
// - A skill is every location that resolves to one file (`resolvedFilePath`), in catalogue order;
//   its first location names it and is the one the editor loads.
// - A skill is listed when at least one of its locations passes the agent, scope, state and search
//   filters; the scope counts apply every filter except the scope itself.
// - A location is protected (its switch is off-limits) when it is not itself a link and another
//   location of the catalogue resolves to the same file: moving it would break those links.

export const AGENT_KINDS = ["claude", "codex", "qoder", "antigravity", "opencode", "pi"] as const;
export type AgentKind = (typeof AGENT_KINDS)[number];
export type SkillScope = "workspace" | "user";

export interface SkillInfo {
    id: string;
    name: string;
    description: string;
    enabled: boolean;
    scope: SkillScope;
    agent: AgentKind;
    effectiveAgents: AgentKind[];
    conflictStatus: "none" | "identical-copy" | "diverged-copy" | "runtime-conflict";
    conflictAgents: AgentKind[];
    conflictingPaths: string[];
    contentFingerprint: string;
    folderName: string;
    filePath: string;
    resolvedFilePath: string;
    entryIsLink: boolean;
    sourceDir: string;
    updatedAt: number | null;
}

export interface SkillRootInfo {
    agent: AgentKind;
    scope: SkillScope;
    enabledDir: string | null;
    disabledDir: string | null;
}

export interface SkillCatalog {
    skills: SkillInfo[];
    roots: SkillRootInfo[];
}

export interface SkillDetail {
    skill: SkillInfo;
    content: string;
}

export type SkillIssue = "missingFrontmatter" | "malformedYaml" | "invalidName" | "nameMismatch" | "invalidDescription" | "validationUnavailable";

export interface SkillValidation {
    issues: SkillIssue[];
    name: string;
    description: string;
}

export interface SkillGroup {
    /** The resolved file path all its locations share. */
    key: string;
    name: string;
    description: string;
    locations: SkillInfo[];
}

export interface SkillFilters {
    agent: AgentKind | "all";
    scope: SkillScope | "all";
    state: "all" | "enabled" | "disabled";
    search: string;
}

export const DEFAULT_FILTERS: SkillFilters = { agent: "all", scope: "all", state: "all", search: "" };
export const PAGE_SIZE = 10;

export function groupSkills(skills: readonly SkillInfo[]): SkillGroup[] {
    const groups = new Map<string, SkillGroup>();
    for (const skill of skills) {
        const group = groups.get(skill.resolvedFilePath);
        if (group) group.locations.push(skill);
        else groups.set(skill.resolvedFilePath, { key: skill.resolvedFilePath, name: skill.name, description: skill.description, locations: [skill] });
    }
    return [...groups.values()];
}

function passes(location: SkillInfo, filters: SkillFilters, ignoreScope: boolean): boolean {
    if (filters.agent !== "all" && location.agent !== filters.agent && !location.effectiveAgents.includes(filters.agent)) return false;
    if (!ignoreScope && filters.scope !== "all" && location.scope !== filters.scope) return false;
    if (filters.state === "enabled" && !location.enabled) return false;
    if (filters.state === "disabled" && location.enabled) return false;
    const needle = filters.search.trim().toLowerCase();
    if (needle === "") return true;
    return [location.name, location.description, location.folderName, location.filePath, location.resolvedFilePath].some((text) =>
        text.toLowerCase().includes(needle),
    );
}

export function filterSkills(groups: readonly SkillGroup[], filters: SkillFilters): SkillGroup[] {
    return groups.filter((group) => group.locations.some((location) => passes(location, filters, false)));
}

export interface ScopeCounts {
    all: number;
    workspace: number;
    user: number;
}

/** Skills per scope under the agent, state and search filters. */
export function scopeCounts(groups: readonly SkillGroup[], filters: SkillFilters): ScopeCounts {
    const counts: ScopeCounts = { all: 0, workspace: 0, user: 0 };
    for (const group of groups) {
        const passing = group.locations.filter((location) => passes(location, filters, true));
        if (passing.length === 0) continue;
        counts.all += 1;
        if (passing.some((location) => location.scope === "workspace")) counts.workspace += 1;
        if (passing.some((location) => location.scope === "user")) counts.user += 1;
    }
    return counts;
}

export function pageCount(total: number): number {
    return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

/** The items of 1-based `page`, clamped to the last page. */
export function pageOf<T>(items: readonly T[], page: number): T[] {
    const last = pageCount(items.length);
    const current = Math.min(Math.max(1, page), last);
    return items.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);
}

export function isLinkLocation(location: SkillInfo): boolean {
    return location.entryIsLink || location.resolvedFilePath !== location.filePath;
}

export function isProtectedLocation(location: SkillInfo, catalogue: readonly SkillInfo[]): boolean {
    if (location.entryIsLink) return false;
    return catalogue.some((other) => other.filePath !== location.filePath && other.resolvedFilePath === location.resolvedFilePath);
}

/** The agents whose tools read the skills folder of `agent` in `scope`. */
export function readersOf(agent: AgentKind, scope: SkillScope): AgentKind[] {
    if (agent === "claude") return ["claude", "opencode"];
    if (agent === "codex" || agent === "pi" || (agent === "antigravity" && scope === "workspace")) {
        return scope === "workspace" ? ["codex", "antigravity", "opencode", "pi"] : ["codex", "opencode", "pi"];
    }
    return [agent];
}

export interface InstallTarget {
    folder: string;
    agents: AgentKind[];
    readers: AgentKind[];
}

/** The skills folders an installation for `agents` in `scope` fills, each once, with who reads it. */
export function installTargets(roots: readonly SkillRootInfo[], agents: readonly AgentKind[], scope: SkillScope): InstallTarget[] {
    const targets: InstallTarget[] = [];
    for (const agent of agents) {
        const folder = roots.find((root) => root.agent === agent && root.scope === scope)?.enabledDir ?? null;
        if (folder === null) continue;
        const existing = targets.find((target) => target.folder === folder);
        if (existing) existing.agents.push(agent);
        else targets.push({ folder, agents: [agent], readers: readersOf(agent, scope) });
    }
    return targets;
}

export interface DraftState {
    loaded: string;
    draft: string;
    /** The text the last finished check was made for, with its issues. */
    validated: { content: string; issues: SkillIssue[] } | null;
    saving: boolean;
}

export function isDirty(state: Pick<DraftState, "loaded" | "draft">): boolean {
    return state.draft !== state.loaded;
}

export function canSave(state: DraftState): boolean {
    return !state.saving && isDirty(state) && state.validated !== null && state.validated.content === state.draft && state.validated.issues.length === 0;
}

/** The folder of a location: its SKILL.md path without the file name. */
export function skillFolderOf(filePath: string): string {
    return filePath.replace(/[\\/]SKILL\.md$/, "");
}

/** Whether a save failed because the file or its link target changed since it was loaded. */
export function isChangedOnDisk(error: string): boolean {
    return error === "skill_content_changed" || error === "skill_path_changed";
}

/** A skill's front matter removed for the preview (an optional BOM, "---" lines around it). */
export function withoutFrontmatter(content: string): string {
    const match = /^\uFEFF?---\r?\n(?:[\s\S]*?\r?\n)?---(?:\r?\n|$)/.exec(content);
    return match ? content.slice(match[0].length) : content;
}

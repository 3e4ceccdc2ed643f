// Commit-message profiles: the built-in set, and the cleaning applied to a received list, which
// also moves profile sets of earlier versions onto the current built-ins.
import type { GitCommitMessageProfile } from "./settingsTypes";

export const DEFAULT_COMMIT_PROFILE_ID = "balanced";

const MAX_PROFILES = 50;
const MAX_ID = 120;
export const MAX_PROFILE_NAME = 80;
export const MAX_PROFILE_INSTRUCTIONS = 6000;
const MAX_NAME = MAX_PROFILE_NAME;
const MAX_INSTRUCTIONS = MAX_PROFILE_INSTRUCTIONS;

export const BUILTIN_COMMIT_PROFILES: readonly GitCommitMessageProfile[] = [
    {
        id: "concise",
        name: "精简",
        instructions:
            "使用中文生成 Conventional Commit。只输出一行 `type(scope): 摘要` 标题，准确点明最主要的改动，不要正文；标题尽量控制在 72 个字符以内。若包含多项独立改动，选择共同主题概括，不要把文件名或要点串成清单。",
    },
    {
        id: "balanced",
        name: "适中",
        instructions:
            "使用中文生成 Conventional Commit。第一行为 `type(scope): 摘要` 标题，空一行后按独立改动主题输出 2-5 条以 `- ` 开头的正文；小改动可少于 2 条，不要为了凑数量拆分同一件事。每条必须点明文件、组件或模块及实际实现变化；只有 diff 能证实时才说明用户行为或影响。禁止只写“优化”“调整”“重构”等没有对象和事实的笼统表述。",
    },
    {
        id: "detailed",
        name: "详细",
        instructions:
            "使用中文生成 Conventional Commit。第一行为 `type(scope): 摘要` 标题，空一行后以“变更明细：”开始，按独立改动主题输出 3-8 条以 `- ` 开头的要点；覆盖主要变更但不要机械罗列每个文件。每条必须包含具体文件、组件或模块及实际实现变化；只有 diff 明确表明时才描述用户行为或兼容性影响。若 diff 中包含测试文件的新增或修改，可追加“测试：”并说明测试代码改了什么；不得声称测试已通过。不要使用空泛的“变更内容”“影响范围”标题，也不要只罗列文件名或统计数字。",
    },
];

const RETIRED_PROFILE_IDS = new Set(["conventional-zh-full", "concise-en-title", "team-standard", "emoji"]);

// The instructions the built-ins had before; a profile that still carries one is moved to the
// current text.
const EARLIER_BUILTIN_INSTRUCTIONS: Readonly<Record<string, string>> = {
    concise:
        "使用中文生成 Conventional Commit。只输出一行 `type(scope): 摘要` 标题，准确点明最主要的改动，不要正文；标题尽量控制在 72 个字符以内。",
    balanced:
        "使用中文生成 Conventional Commit。第一行为 `type(scope): 摘要` 标题，空一行后输出 3-5 条以 `- ` 开头的正文。每条必须说明一个实际改动：点明文件、组件或模块，以及具体行为变化；禁止只写“优化”“调整”“重构”等没有对象和结果的笼统表述。",
    detailed:
        "使用中文生成 Conventional Commit。第一行为 `type(scope): 摘要` 标题，空一行后以“变更明细：”开始，输出 4-8 条以 `- ` 开头的要点；每条必须列出具体文件、组件或模块和对应的实现/行为变化。若 diff 能确认用户可见影响，再追加“行为影响：”并列出 1-3 条；无法确认时不要猜测。不要使用“变更内容”“影响范围”这种空泛标题，也不要只罗列文件名或统计数字。",
};

const EARLIER_TEXTS = new Set(Object.values(EARLIER_BUILTIN_INSTRUCTIONS));
const BUILTIN_IDS = new Set(BUILTIN_COMMIT_PROFILES.map((profile) => profile.id));

function builtins(): GitCommitMessageProfile[] {
    return BUILTIN_COMMIT_PROFILES.map((profile) => ({ ...profile }));
}

/** The first `max` UTF-16 units of a text, never ending on half of a surrogate pair. */
export function cutText(text: string, max: number): string {
    if (text.length <= max) return text;
    const last = text.charCodeAt(max - 1);
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

function cleanText(value: unknown, max: number): string {
    return typeof value === "string" ? cutText(value.trim(), max) : "";
}

export function sanitizeCommitProfiles(value: unknown): GitCommitMessageProfile[] {
    if (!Array.isArray(value)) return builtins();
    const kept: GitCommitMessageProfile[] = [];
    const seen = new Set<string>();
    for (const entry of value.slice(0, MAX_PROFILES)) {
        if (entry === null || typeof entry !== "object") continue;
        const record = entry as Record<string, unknown>;
        const id = cleanText(record.id, MAX_ID);
        const name = cleanText(record.name, MAX_NAME);
        const instructions = cleanText(record.instructions, MAX_INSTRUCTIONS);
        if (id === "" || name === "" || instructions === "" || seen.has(id)) continue;
        seen.add(id);
        kept.push({ id, name, instructions });
    }
    if (kept.length === 0) return builtins();

    const carriesEarlierText = (profile: GitCommitMessageProfile) =>
        EARLIER_BUILTIN_INSTRUCTIONS[profile.id] === profile.instructions;
    const needsMigration = kept.some((profile) => RETIRED_PROFILE_IDS.has(profile.id) || carriesEarlierText(profile));
    if (!needsMigration) return kept;

    // A built-in id counts as changed by the user when it no longer carries the earlier built-in
    // text and is not simply the current built-in (a renamed one counts as changed).
    const current = new Map(BUILTIN_COMMIT_PROFILES.map((profile) => [profile.id, profile]));
    const changed = kept.filter((profile) => {
        if (!BUILTIN_IDS.has(profile.id) || carriesEarlierText(profile)) return false;
        const builtin = current.get(profile.id)!;
        return profile.instructions !== builtin.instructions || profile.name !== builtin.name;
    });
    const changedIds = new Set(changed.map((profile) => profile.id));
    const own = kept.filter(
        (profile) =>
            !RETIRED_PROFILE_IDS.has(profile.id) && !BUILTIN_IDS.has(profile.id) && !EARLIER_TEXTS.has(profile.instructions),
    );
    return [...builtins().filter((profile) => !changedIds.has(profile.id)), ...changed, ...own];
}

export function defaultCommitProfileId(stored: unknown, profiles: readonly GitCommitMessageProfile[]): string {
    if (typeof stored === "string" && profiles.some((profile) => profile.id === stored)) return stored;
    if (profiles.some((profile) => profile.id === DEFAULT_COMMIT_PROFILE_ID)) return DEFAULT_COMMIT_PROFILE_ID;
    return profiles[0]?.id ?? DEFAULT_COMMIT_PROFILE_ID;
}

// --- Editing ------------------------------------------------------------------------------------

export type CommitProfilePresetId = "concise" | "balanced" | "detailed" | "english" | "gitmoji";

export interface CommitProfilePreset {
    id: CommitProfilePresetId;
    /** The name a new profile takes from the preset. */
    name: string;
    instructions: string;
}

const builtinText = (id: string) => BUILTIN_COMMIT_PROFILES.find((profile) => profile.id === id)!;

/** The presets offered when a profile is created. The concise one asks for a "摘要标题". */
export const COMMIT_PROFILE_PRESETS: readonly CommitProfilePreset[] = [
    {
        id: "concise",
        name: builtinText("concise").name,
        instructions: builtinText("concise").instructions.replace("`type(scope): 摘要` 标题", "`type(scope): 摘要` 摘要标题"),
    },
    { id: "balanced", name: builtinText("balanced").name, instructions: builtinText("balanced").instructions },
    { id: "detailed", name: builtinText("detailed").name, instructions: builtinText("detailed").instructions },
    {
        id: "english",
        name: "English Conventional",
        instructions:
            "Write a Conventional Commit in English. Start with a `type(scope): summary` subject line under 72 characters using imperative mood, followed by a blank line and 2-4 `- ` bullet points describing the concrete module/file changes and observable behavior updates.",
    },
    {
        id: "gitmoji",
        name: "Gitmoji",
        instructions:
            "使用中文生成带 Gitmoji 前缀的 Conventional Commit。第一行格式为 `<emoji> type(scope): 摘要`（如 `✨ feat`、`🐛 fix`、`♻️ refactor`、`📝 docs`），空一行后输出 2-4 条以 `- ` 开头的具体改动要点，点明模块与实际行为变化。",
    },
];

export function isBuiltinProfileId(id: string): boolean {
    return BUILTIN_IDS.has(id);
}

/** A built-in whose name or instructions the user changed. */
export function isModifiedBuiltin(profile: GitCommitMessageProfile): boolean {
    const builtin = BUILTIN_COMMIT_PROFILES.find((entry) => entry.id === profile.id);
    return builtin !== undefined && (builtin.name !== profile.name || builtin.instructions !== profile.instructions);
}

const taken = (profiles: readonly GitCommitMessageProfile[], name: string, exceptId?: string) =>
    profiles.some((profile) => profile.id !== exceptId && profile.name.trim().toLowerCase() === name.toLowerCase());

/** A name for a copy: "<base> <copy word>", then with " 2" to " 99", the first no profile uses
 * (in lower case); failing all, the base with the time. Every candidate fits the name limit. */
export function copyProfileName(base: string, profiles: readonly GitCommitMessageProfile[], copyWord: string, now: () => number = Date.now): string {
    const trimmed = base.trim() || "风格";
    const fit = (suffix: string) => `${cutText(trimmed, Math.max(0, MAX_PROFILE_NAME - suffix.length)).trimEnd()}${suffix}`;
    for (let n = 1; n <= 99; n++) {
        const candidate = fit(n === 1 ? ` ${copyWord}` : ` ${copyWord} ${n}`);
        if (!taken(profiles, candidate)) return candidate;
    }
    return fit(` ${now()}`);
}

/** The name a new profile takes from a preset: the preset's name, or a copy name when that is used. */
export function presetProfileName(preset: CommitProfilePreset, profiles: readonly GitCommitMessageProfile[], copyWord: string): string {
    return taken(profiles, preset.name) ? copyProfileName(preset.name, profiles, copyWord) : preset.name;
}

/** A random UUID, or "profile-" and the time where the web view offers none. */
export function newProfileId(random: (() => string) | null = globalThis.crypto?.randomUUID?.bind(globalThis.crypto) ?? null, now: () => number = Date.now): string {
    return random !== null ? random() : `profile-${now()}`;
}

export type ProfileDraftError = "nameRequired" | "instructionsRequired" | "duplicateName";

export interface ProfileDraft {
    name: string;
    instructions: string;
}

/** Checks a profile being saved (`id` null for a new one) and gives its cleaned name and
 * instructions. */
export function checkProfileDraft(
    draft: ProfileDraft,
    id: string | null,
    profiles: readonly GitCommitMessageProfile[],
): { ok: true; name: string; instructions: string } | { ok: false; error: ProfileDraftError } {
    const name = cutText(draft.name.trim(), MAX_PROFILE_NAME);
    const instructions = cutText(draft.instructions.trim(), MAX_PROFILE_INSTRUCTIONS);
    if (name === "") return { ok: false, error: "nameRequired" };
    if (instructions === "") return { ok: false, error: "instructionsRequired" };
    if (taken(profiles, name, id ?? undefined)) return { ok: false, error: "duplicateName" };
    return { ok: true, name, instructions };
}

export interface ProfileSet {
    profiles: GitCommitMessageProfile[];
    defaultId: string;
}

/** Saves a checked profile: replaces the one with `id`, or appends a new one with `newId`. */
export function saveProfile(set: ProfileSet, profile: GitCommitMessageProfile, makeDefault: boolean): ProfileSet {
    const exists = set.profiles.some((entry) => entry.id === profile.id);
    const profiles = exists ? set.profiles.map((entry) => (entry.id === profile.id ? profile : entry)) : [...set.profiles, profile];
    return { profiles, defaultId: makeDefault ? profile.id : set.defaultId };
}

/** Deletes a profile; the last one stays. Deleting the default makes the first remaining the default. */
export function deleteProfile(set: ProfileSet, id: string): ProfileSet {
    if (set.profiles.length <= 1 || !set.profiles.some((profile) => profile.id === id)) return set;
    const profiles = set.profiles.filter((profile) => profile.id !== id);
    return { profiles, defaultId: set.defaultId === id ? profiles[0]!.id : set.defaultId };
}

/** Appends a copy with a copy name. */
export function cloneProfile(set: ProfileSet, id: string, copyWord: string, newId: string): { set: ProfileSet; copy: GitCommitMessageProfile } | null {
    const source = set.profiles.find((profile) => profile.id === id);
    if (source === undefined) return null;
    const copy = { id: newId, name: copyProfileName(source.name, set.profiles, copyWord), instructions: source.instructions };
    return { set: { ...set, profiles: [...set.profiles, copy] }, copy };
}

/** Restores one built-in to its current text. */
export function resetBuiltinProfile(set: ProfileSet, id: string): ProfileSet {
    const builtin = BUILTIN_COMMIT_PROFILES.find((profile) => profile.id === id);
    if (builtin === undefined) return set;
    const exists = set.profiles.some((profile) => profile.id === id);
    const profiles = exists ? set.profiles.map((profile) => (profile.id === id ? { ...builtin } : profile)) : [...set.profiles, { ...builtin }];
    return { ...set, profiles };
}

/** The current built-ins first, then the user's own profiles. */
export function resetBuiltinProfiles(set: ProfileSet): ProfileSet {
    const profiles = [...builtins(), ...set.profiles.filter((profile) => !BUILTIN_IDS.has(profile.id))];
    return { profiles, defaultId: defaultCommitProfileId(set.defaultId, profiles) };
}

// Commit-message profiles: the built-in set, and the cleaning applied to a received list, which
// also moves profile sets of earlier versions onto the current built-ins.
import type { GitCommitMessageProfile } from "./settingsTypes";

export const DEFAULT_COMMIT_PROFILE_ID = "balanced";

const MAX_PROFILES = 50;
const MAX_ID = 120;
const MAX_NAME = 80;
const MAX_INSTRUCTIONS = 6000;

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

function cleanText(value: unknown, max: number): string {
    return typeof value === "string" ? value.trim().slice(0, max) : "";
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

    // A built-in id counts as changed by the user when its instructions are neither the earlier
    // built-in text nor the current one.
    const current = new Map(BUILTIN_COMMIT_PROFILES.map((profile) => [profile.id, profile]));
    const changed = kept.filter(
        (profile) =>
            BUILTIN_IDS.has(profile.id) &&
            !carriesEarlierText(profile) &&
            profile.instructions !== current.get(profile.id)!.instructions,
    );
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

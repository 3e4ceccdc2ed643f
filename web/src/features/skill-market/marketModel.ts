// The skill marketplace's pure rules: the records the back end sends, the key that merges lists,
// the category a skill falls in, the layout of a list page, the install command and the links the
// page forms. Nothing here talks to the back end.

export interface MarketSkill {
    repository: string;
    slug: string;
    name: string;
    description: string;
    installs: number | null;
}

export interface MarketSearch {
    skills: MarketSkill[];
    limited: boolean;
    nextPage: number | null;
}

export interface MarketSummary {
    repository: string;
    slug: string;
    description: string;
}

export interface MarketDetail {
    skill: MarketSkill;
    content: string;
    fileCount: number;
    files: string[];
    totalBytes: number;
    sourceUrl: string;
    previewOnly: boolean;
    sha?: string | null;
    tree?: string | null;
}

export type MarketCategory = "development" | "design" | "content" | "productivity" | "data" | "other";
export type CategoryFilter = "all" | MarketCategory;
export type ViewMode = "featured" | "leaderboard";

/** The overview's section order, and the category buttons' order. */
export const CATEGORY_ORDER: readonly MarketCategory[] = ["development", "design", "content", "productivity", "data", "other"];

export const PAGE_SIZE = 24;
export const FEATURED_PER_SECTION = 6;
export const MIN_QUERY_CHARACTERS = 2;
export const MAX_QUERY_CHARACTERS = 200;
export const SEARCH_DEBOUNCE_MS = 400;
export const SLOW_NOTICE_MS = 8_000;
export const SEARCH_TIME_LIMIT_MS = 35_000;
export const SUMMARY_BATCH = 24;
export const REQUEST_TIMEOUT_ERROR = "marketplace_request_timeout";

/** The hosts the page links to: the directory service and the code-hosting site. */
export const SERVICE_WEB_BASE = "https://skills.sh";
export const CODE_HOST_WEB_BASE = "https://github.com";

export function skillKey(skill: { repository: string; slug: string }): string {
    return `${skill.repository}:${skill.slug}`;
}

/** The query a search sends: the trimmed text when it has at least two code points, else "" (the
 * popular list). */
export function effectiveQuery(query: string): string {
    const trimmed = query.trim();
    return [...trimmed].length >= MIN_QUERY_CHARACTERS ? trimmed : "";
}

/** `base` followed by the skills of `more` whose keys it lacks; the skills of `base` keep their place. */
export function mergeSkills(base: readonly MarketSkill[], more: readonly MarketSkill[]): MarketSkill[] {
    const seen = new Set(base.map(skillKey));
    const merged = [...base];
    for (const skill of more) {
        const key = skillKey(skill);
        if (seen.has(key)) continue;
        seen.add(key);
        merged.push(skill);
    }
    return merged;
}

// Whole words; a trailing "*" stands for any continuation of the word.
function wordsPattern(words: string): RegExp {
    const alternatives = words.split(" ").map((word) => (word.endsWith("*") ? `${word.slice(0, -1)}\\w*` : word));
    return new RegExp(`\\b(?:${alternatives.join("|")})\\b`);
}

const CATEGORY_RULES: readonly { category: MarketCategory; words: RegExp; contains?: string }[] = [
    {
        category: "data",
        words: wordsPattern("data sql postgres mysql database analytics csv xlsx excel pandas spreadsheet redis supabase snowflake bigquery storage statistics visualization"),
        contains: "lark-base",
    },
    {
        category: "design",
        words: wordsPattern("design redesign* figma ui ux css tailwind shadcn accessibility interface typography layout prototype"),
    },
    {
        category: "content",
        words: wordsPattern(
            "writ* content copywrit* article blog doc docs document* pdf docx pptx video image drawing marketing seo slides presentation animation audio media captions brand* motion remotion",
        ),
    },
    {
        category: "development",
        words: wordsPattern(
            "code codebase coding programming software engineering react next* typescript javascript python rust test* tdd debug* diagnos* bug* git github merge conflicts commit api mcp cli deploy* docker security review browser web frontend backend swift flutter native vue angular azure cloud prisma",
        ),
        contains: "microsoft-foundry",
    },
    {
        category: "productivity",
        words: wordsPattern(
            "productivity workflow planning plan brainstorm* research search task* schedul* meeting* note notes calendar email inbox organize automation okr approval attendance drive wiki chat messenger",
        ),
        contains: "find-skills",
    },
];

/** The category of a skill: the first rule that its slug and name (lower case) match. */
export function categoryOf(skill: { slug: string; name: string }): MarketCategory {
    const text = `${skill.slug} ${skill.name}`.toLowerCase();
    for (const rule of CATEGORY_RULES) {
        if (rule.words.test(text) || (rule.contains !== undefined && text.includes(rule.contains))) return rule.category;
    }
    return "other";
}

export interface LayoutSection {
    category: CategoryFilter;
    skills: MarketSkill[];
}

export interface ListLayout {
    /** The featured overview: one short section per category, no pagination. */
    overview: boolean;
    sections: LayoutSection[];
    /** Skills per category over all loaded skills; "all" counts every skill. */
    counts: Record<CategoryFilter, number>;
    /** The skills of the chosen category (every skill for "all"). */
    total: number;
    /** The page shown, bounded to the pages there are (at least 1). */
    page: number;
    hasMorePages: boolean;
}

export function listLayout(skills: readonly MarketSkill[], category: CategoryFilter, page: number, mode: ViewMode): ListLayout {
    const counts = { all: skills.length, development: 0, design: 0, content: 0, productivity: 0, data: 0, other: 0 } as Record<CategoryFilter, number>;
    const byCategory = new Map<MarketCategory, MarketSkill[]>(CATEGORY_ORDER.map((c) => [c, []]));
    for (const skill of skills) {
        const c = categoryOf(skill);
        counts[c] += 1;
        byCategory.get(c)!.push(skill);
    }
    if (category === "all" && mode === "featured") {
        const sections = CATEGORY_ORDER.filter((c) => byCategory.get(c)!.length > 0).map((c) => ({
            category: c,
            skills: byCategory.get(c)!.slice(0, FEATURED_PER_SECTION),
        }));
        return { overview: true, sections, counts, total: skills.length, page: 1, hasMorePages: false };
    }
    const chosen = category === "all" ? [...skills] : byCategory.get(category)!;
    const pages = Math.max(1, Math.ceil(chosen.length / PAGE_SIZE));
    const bounded = Math.min(Math.max(1, Math.floor(page)), pages);
    const shown = chosen.slice((bounded - 1) * PAGE_SIZE, bounded * PAGE_SIZE);
    return {
        overview: false,
        sections: shown.length === 0 ? [] : [{ category, skills: shown }],
        counts,
        total: chosen.length,
        page: bounded,
        hasMorePages: bounded * PAGE_SIZE < chosen.length,
    };
}

const SOURCE_SEGMENT = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$/;
const SLUG = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,199}$/;
const OWNER_NAME_PART = /^[A-Za-z0-9_.-]{1,100}$/;

/** Whether `repository` is "owner/name" on the code-hosting site. */
export function isOwnerNameRepository(repository: string): boolean {
    const parts = repository.split("/");
    return parts.length === 2 && parts.every((part) => OWNER_NAME_PART.test(part) && !part.startsWith("."));
}

/** The command line that installs the skill with the directory service's own tool; null when the
 * repository or slug could not be passed safely on a command line. */
export function installCommand(skill: { repository: string; slug: string }): string | null {
    const segments = skill.repository.split("/");
    if (segments.length > 2 || !segments.every((segment) => SOURCE_SEGMENT.test(segment)) || !SLUG.test(skill.slug)) return null;
    const source = isOwnerNameRepository(skill.repository) ? skill.repository : `https://${skill.repository}`;
    return `npx skills add ${source} --skill ${skill.slug}`;
}

/** The directory service's page of the skill. */
export function servicePageUrl(skill: { repository: string; slug: string }): string {
    const path = [...skill.repository.split("/"), skill.slug].map(encodeURIComponent).join("/");
    return `${SERVICE_WEB_BASE}/${path}`;
}

/** The repository's page on the code-hosting site; null for other sources. */
export function repositoryPageUrl(repository: string): string | null {
    return isOwnerNameRepository(repository) ? `${CODE_HOST_WEB_BASE}/${repository}` : null;
}

/** The owner's avatar on the code-hosting site at 96 pixels; null for other sources. */
export function ownerAvatarUrl(repository: string): string | null {
    if (!isOwnerNameRepository(repository)) return null;
    return `${CODE_HOST_WEB_BASE}/${encodeURIComponent(repository.split("/")[0]!)}.png?size=96`;
}

/** The instructions without a leading front matter block (an optional byte order mark, a line
 * "---", any lines, and a closing line "---"). Text without a closed block is kept whole. */
export function withoutFrontMatter(content: string): string {
    const match = /^\uFEFF?---[ \t]*\r?\n(?:[\s\S]*?\r?\n)?---[ \t]*(?:\r?\n|$)/.exec(content);
    return match === null ? content : content.slice(match[0].length);
}

/** "12.3K"-style counts in the interface language, at most one fraction digit. */
export function compactCount(value: number, language: string): string {
    try {
        return new Intl.NumberFormat(language, { notation: "compact", maximumFractionDigits: 1 }).format(value);
    } catch {
        return String(value);
    }
}

// The pixel pet's character description: lenient parsing with defaults and clamping (what the pet
// draws from any stored value), and the stricter validation every character file must pass.
//
// Invariants of a `PetConfig` from `parsePetConfig`:
// - `palette` has at least one entry; "." is never a key (it is always transparent);
// - `frames.idle` or `frames.walk` holds at least one frame, and every action of `PET_ACTIONS` has
//   frames after `actionFrames` (fallbacks applied);
// - every frame has 1..32 rows of 1..32 characters;
// - numbers are within their ranges; bubble texts are trimmed, non-empty and at most 12 characters.

export const PET_ACTIONS = ["idle", "walk", "run", "jump", "sleep", "celebrate", "alert"] as const;
export type PetAction = (typeof PET_ACTIONS)[number];

export const PET_CLIPS = [
    ...PET_ACTIONS,
    "fall",
    "crouch",
    "land",
    "turn",
    "stop",
    "edgeLook",
    "doze",
    "wake",
    "wallGrab",
    "climb",
    "wallHang",
    "wallJump",
    "easterEgg",
] as const;
export type PetClip = (typeof PET_CLIPS)[number];

/** A frame: rows of palette characters, one character a pixel, facing right, feet on the last row. */
export type PetFrame = readonly string[];

export interface PetBehavior {
    walkSpeedPxPerSec: number;
    runSpeedPxPerSec: number;
    jumpVelocityPxPerSec: number;
    gravityPxPerSec2: number;
    sleepAfterIdleMs: number;
    allowPlatformHop: boolean;
    allowWallClimb: boolean;
    reactToCodingMood: boolean;
    enableRandomEvents: boolean;
    cheerBubbles: string[];
    workBubbles: string[];
}

export interface PetConfig {
    id: string;
    name: string;
    pixelSize: number;
    palette: Record<string, string>;
    frames: Partial<Record<PetAction, PetFrame[]>>;
    clips: Partial<Record<PetClip, PetFrame[]>>;
    frameDurationsMs: Partial<Record<string, number>>;
    frameTimingsMs: Partial<Record<PetClip, number[]>>;
    submergeRows: number;
    behavior: PetBehavior;
}

export const DEFAULT_CHEER_BUBBLES = ["!", "+1", "★", "GO!", ":)"];
export const DEFAULT_WORK_BUBBLES = ["</>", "...", "RUN", "⚡"];

const MAX_GRID = 32;
const MAX_BUBBLE = 12;
const MAX_TIMINGS = 128;

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
    return typeof value === "object" && value !== null && !Array.isArray(value);
}

function clamp(value: number, min: number, max: number): number {
    return Math.min(max, Math.max(min, value));
}

function numberIn(value: unknown, min: number, max: number, fallback: number): number {
    return typeof value === "number" && Number.isFinite(value) ? clamp(value, min, max) : fallback;
}

function textOf(value: unknown, max: number, fallback: string): string {
    if (typeof value !== "string") return fallback;
    const trimmed = [...value.trim()];
    return trimmed.length === 0 ? fallback : trimmed.slice(0, max).join("");
}

function bubbles(value: unknown): string[] {
    if (!Array.isArray(value)) return [];
    return value
        .filter((entry): entry is string => typeof entry === "string")
        .map((entry) => [...entry.trim()].slice(0, MAX_BUBBLE).join(""))
        .filter((entry) => entry !== "");
}

function paletteOf(value: unknown): Record<string, string> {
    const palette: Record<string, string> = {};
    if (!isObject(value)) return palette;
    for (const [key, colour] of Object.entries(value)) {
        if ([...key].length !== 1 || key === "." || typeof colour !== "string" || colour.trim() === "") continue;
        palette[key] = colour.trim();
    }
    return palette;
}

function isFrame(value: unknown): value is string[] {
    if (!Array.isArray(value) || value.length < 1 || value.length > MAX_GRID) return false;
    return value.every((row) => typeof row === "string" && [...row].length >= 1 && [...row].length <= MAX_GRID);
}

function frameList(value: unknown): PetFrame[] {
    return Array.isArray(value) ? value.filter(isFrame).map((frame) => [...frame]) : [];
}

function frameMap<K extends string>(value: unknown, names: readonly K[]): Partial<Record<K, PetFrame[]>> {
    const out: Partial<Record<K, PetFrame[]>> = {};
    if (!isObject(value)) return out;
    for (const name of names) {
        const list = frameList(value[name]);
        if (list.length > 0) out[name] = list;
    }
    return out;
}

function durations(value: unknown): Partial<Record<string, number>> {
    const out: Partial<Record<string, number>> = {};
    if (!isObject(value)) return out;
    for (const [name, ms] of Object.entries(value)) {
        if ((PET_CLIPS as readonly string[]).includes(name) && typeof ms === "number" && Number.isFinite(ms) && ms > 0) out[name] = ms;
    }
    return out;
}

function timings(value: unknown): Partial<Record<PetClip, number[]>> {
    const out: Partial<Record<PetClip, number[]>> = {};
    if (!isObject(value)) return out;
    for (const name of PET_CLIPS) {
        const list = value[name];
        if (!Array.isArray(list) || list.length === 0) continue;
        const cut = list.slice(0, MAX_TIMINGS);
        if (cut.every((ms) => typeof ms === "number" && Number.isFinite(ms) && ms >= 40 && ms <= 10_000)) out[name] = cut as number[];
    }
    return out;
}

function behaviorOf(value: unknown, clips: Partial<Record<PetClip, PetFrame[]>>): PetBehavior {
    const b = isObject(value) ? value : {};
    const bool = (key: string, fallback: boolean) => (typeof b[key] === "boolean" ? (b[key] as boolean) : fallback);
    return {
        walkSpeedPxPerSec: numberIn(b.walkSpeedPxPerSec, 8, 140, 28),
        runSpeedPxPerSec: numberIn(b.runSpeedPxPerSec, 12, 220, 54),
        jumpVelocityPxPerSec: numberIn(b.jumpVelocityPxPerSec, 60, 360, 185),
        gravityPxPerSec2: numberIn(b.gravityPxPerSec2, 200, 1600, 720),
        sleepAfterIdleMs: numberIn(b.sleepAfterIdleMs, 2_000, 120_000, 10_000),
        allowPlatformHop: bool("allowPlatformHop", true),
        allowWallClimb: bool("allowWallClimb", clips.wallGrab !== undefined && clips.climb !== undefined),
        reactToCodingMood: bool("reactToCodingMood", true),
        enableRandomEvents: bool("enableRandomEvents", clips.easterEgg !== undefined),
        cheerBubbles: bubbles(b.cheerBubbles),
        workBubbles: bubbles(b.workBubbles),
    };
}

/**
 * Reads any value as a character, with defaults for what is missing or invalid. Returns null when
 * there is no usable palette or neither idle nor walk frames: the caller keeps its previous figure
 * (or the default one).
 */
export function parsePetConfig(value: unknown): PetConfig | null {
    if (!isObject(value)) return null;
    const palette = paletteOf(value.palette);
    if (Object.keys(palette).length === 0) return null;
    const frames = frameMap(value.frames, PET_ACTIONS);
    if (frames.idle === undefined && frames.walk === undefined) return null;
    const clips = frameMap(value.clips, PET_CLIPS);
    return {
        id: textOf(value.id, 32, "custom"),
        name: textOf(value.name, 48, "Custom Pixel Pet"),
        pixelSize: Math.round(numberIn(value.pixelSize, 1, 4, 2)),
        palette,
        frames,
        clips,
        frameDurationsMs: durations(value.frameDurationsMs),
        frameTimingsMs: timings(value.frameTimingsMs),
        submergeRows: Math.round(numberIn(value.submergeRows, 0, 12, 0)),
        behavior: behaviorOf(value.behavior, clips),
    };
}

/** The frames an action shows, with the fallbacks between idle and walk applied. */
export function actionFrames(config: PetConfig, action: PetAction): PetFrame[] {
    const own = config.frames[action];
    if (own !== undefined && own.length > 0) return own;
    const idle = config.frames.idle ?? [];
    const walk = config.frames.walk ?? [];
    if (action === "walk" || action === "run") return walk.length > 0 ? walk : idle;
    return idle.length > 0 ? idle : walk;
}

/** The sprite's grid size from its first idle frame (else walk), 16 x 16 when there is none. */
export function spriteGrid(config: PetConfig): { columns: number; rows: number } {
    const frame = (config.frames.idle ?? config.frames.walk ?? [])[0];
    if (frame === undefined) return { columns: 16, rows: 16 };
    return { columns: Math.max(...frame.map((row) => [...row].length)), rows: frame.length };
}

export type PetFileCheck = { ok: true; config: PetConfig; raw: Json } | { ok: false; error: string };

function checkList(name: string, list: unknown, palette: Record<string, string>): string | null {
    if (!Array.isArray(list) || list.length === 0) return `${name}: expected at least one frame.`;
    for (const frame of list) {
        if (!Array.isArray(frame) || frame.length < 1 || frame.length > MAX_GRID) return `${name}: invalid frame height (1–32).`;
        const widths = frame.map((row) => (typeof row === "string" ? [...row].length : -1));
        const width = widths[0];
        if (width < 1 || width > MAX_GRID || widths.some((w) => w !== width)) return `${name}: frame rows must have equal widths (1–32).`;
        for (const row of frame as string[]) {
            for (const ch of row) {
                if (ch !== "." && palette[ch] === undefined) return `${name}: missing palette color ${ch}.`;
            }
        }
    }
    return null;
}

/** Validates a character file's text: the messages name what is wrong, and the frame list it is in. */
export function validatePetFile(text: string): PetFileCheck {
    let value: unknown;
    try {
        value = JSON.parse(text.startsWith("\uFEFF") ? text.slice(1) : text);
    } catch (error) {
        return { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    if (!isObject(value)) return { ok: false, error: "Config must be a JSON object." };
    if (!isObject(value.palette)) return { ok: false, error: "Missing palette object." };
    const palette = paletteOf(value.palette);
    if (Object.keys(palette).length === 0) return { ok: false, error: "Palette must define at least one single-character color entry." };
    if (value.frames === undefined || value.frames === null) return { ok: false, error: "Missing frames object." };
    if (!isObject(value.frames) || (value.clips !== undefined && !isObject(value.clips))) return { ok: false, error: "frames/clips must be objects." };
    if (frameList(value.frames.idle).length === 0 && frameList(value.frames.walk).length === 0) {
        return { ok: false, error: "frames.idle or frames.walk must contain at least one pixel grid." };
    }
    for (const [group, map] of [["frames", value.frames], ["clips", value.clips ?? {}]] as const) {
        for (const [name, list] of Object.entries(map as Json)) {
            const error = checkList(`${group}.${name}`, list, palette);
            if (error !== null) return { ok: false, error };
        }
    }
    const config = parsePetConfig(value);
    if (config === null) return { ok: false, error: "frames.idle or frames.walk must contain at least one pixel grid." };
    return { ok: true, config, raw: value };
}

/** The JSON the editor and the exported file hold for a config, two-space indented. */
export function petConfigText(config: unknown): string {
    return JSON.stringify(config, null, 2);
}

/** The save dialog's proposed name: the id with anything but letters, digits, "_" and "-" as "_". */
export function exportFileName(id: string): string {
    return `${id.replace(/[^\p{L}\p{N}_-]/gu, "_")}-custom.json`;
}

/** A chosen save path gets ".json" when it does not end in it (any case). */
export function withJsonExtension(path: string): string {
    return /\.json$/i.test(path) ? path : `${path}.json`;
}

/** The guide file kept beside a linked character file. */
export function guidePathOf(filePath: string): string {
    return `${filePath}.guide.md`;
}

/** The folder of an absolute path (up to its last separator), which the file commands take as the project. */
export function folderOf(filePath: string): string {
    const cut = Math.max(filePath.lastIndexOf("/"), filePath.lastIndexOf("\\"));
    if (cut < 0 || !(filePath.startsWith("/") || /^[A-Za-z]:[\\/]/.test(filePath))) throw new Error("Expected an absolute file path.");
    return cut === 0 ? "/" : filePath.slice(0, cut);
}

export const PET_GUIDE_TEXT = `# Mivora 像素角色 JSON / Pixel pet format

本文件说明像素宠物角色文件的格式。Mivora 约每秒重新读取一次角色文件；文件无效时保留上一次正常的角色，修正后自动恢复。

## 顶层字段

- \`id\`：文本，最多 32 个字符，默认 "custom"。
- \`name\`：文本，最多 48 个字符，默认 "Custom Pixel Pet"。
- \`pixelSize\`：数字，1 到 4，四舍五入，默认 2。
- \`palette\`：必填对象，单个字符 -> 颜色文本，例如 {"K":"#172033"}；"." 始终透明，至少一项。
- \`frames\`：必填对象，动作 -> 帧列表；每帧是 1 到 32 行、每行 1 到 32 个字符（每个字符一个像素）的字符串列表，所有行等宽；除 "." 外的每个字符都必须是 palette 的键。"idle" 或 "walk" 至少要有一帧。
  动作：idle、walk、run、jump、sleep、celebrate、alert。缺少帧的动作会回退：walk、run 回退到 walk（没有则 idle），其他回退到 idle（没有则 walk）。
- \`clips\`：可选对象，格式同 frames，用于过渡和特殊动画：七个动作以及 fall、crouch、land、turn、stop、edgeLook、doze、wake、wallGrab、climb、wallHang、wallJump、easterEgg。
- \`frameDurationsMs\`：可选对象，动作或片段名 -> 每帧毫秒数。
- \`frameTimingsMs\`：可选对象，片段名 -> 每帧毫秒数列表（每项 40 到 10000，最多 128 项；含其他值的列表会被忽略）。
- \`submergeRows\`：可选数字，0 到 12：基线以下隐藏的像素行数。
- \`behavior\`：可选对象：walkSpeedPxPerSec（8–140，默认 28）、runSpeedPxPerSec（12–220，默认 54）、jumpVelocityPxPerSec（60–360，默认 185）、gravityPxPerSec2（200–1600，默认 720）、sleepAfterIdleMs（2000–120000，默认 10000）、allowPlatformHop（默认 true）、allowWallClimb（clips 同时有 wallGrab 和 climb 时默认 true）、reactToCodingMood（默认 true）、enableRandomEvents（clips 有 easterEgg 时默认 true）、cheerBubbles 与 workBubbles（短句列表，每句最多 12 个字符；空列表表示不显示）。

超出范围的数字会被限制到范围内；类型错误的值取默认值。帧面朝右，脚在最后一行；向左走时自动镜像。

## 最小示例

\`\`\`json
{"id":"custom","name":"My pet","pixelSize":2,"palette":{"K":"#172033"},"frames":{"idle":[[".KK.","KKKK",".KK."]]},"behavior":{"allowWallClimb":false,"enableRandomEvents":false}}
\`\`\`
`;

/** The prompt copied for an agent that is to draw or change the character. */
export function aiPromptText(filePath: string, guidePath: string, name: string): string {
    return [
        "请帮我创作 Mivora 像素角色：可以改造当前角色，也可以设计全新角色。",
        `角色配置文件：${JSON.stringify(filePath)}`,
        `格式说明文件：${JSON.stringify(guidePath)}`,
        `当前角色名称：${JSON.stringify(name)}。先读取文件，再根据我的要求修改 palette、frames、clips（含专属彩蛋 easterEgg、打盹/醒来/爬墙等可选动作）和 behavior。`,
        "可在 behavior.cheerBubbles 和 workBubbles 中填写符合角色设定的短句。直接保存纯 JSON，保留未要求修改的内容；Mivora 会自动校验并刷新预览。若另存为新文件，请告诉我路径，我会在设置中加载它。",
        "如果无法访问本机文件，请让我附上配置和格式说明，并返回完整 JSON 文件。",
        "我的要求：［在这里描述新角色或修改内容］",
    ].join("\n");
}

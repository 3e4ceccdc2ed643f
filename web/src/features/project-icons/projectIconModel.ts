// Project icons: the colour swatches, a project's hash colour, the icon to show for a preference,
// and the emoji rule of the editor.

export type ProjectIconMode = "auto" | "initials" | "emoji" | "image";

export interface ProjectIconPreference {
    color: number;
    mode: ProjectIconMode;
    emoji?: string;
    image?: string;
    revision: number;
}

export const ICON_SWATCHES = ["green", "purple", "blue", "amber", "pink", "cyan", "red", "orange", "lime", "teal", "indigo", "copper"] as const;

export const SWATCH_COLOURS: Record<(typeof ICON_SWATCHES)[number], string> = {
    green: "#2f9e44", purple: "#7048e8", blue: "#1c7ed6", amber: "#f08c00", pink: "#d6336c", cyan: "#1098ad",
    red: "#e03131", orange: "#e8590c", lime: "#66a80f", teal: "#0ca678", indigo: "#3b5bdb", copper: "#a0522d",
};

/** "\" as "/", no trailing "/", drive and network paths lower-cased. */
export function iconProjectKey(path: string): string {
    let value = path.replace(/\\/g, "/");
    while (value.endsWith("/") && value.length > 1) value = value.slice(0, -1);
    if (/^[a-zA-Z]:\//.test(value) || value.startsWith("//")) value = value.toLowerCase();
    return value;
}

/** The colour of a project without a preference: FNV-1a over the path's UTF-16 units, folded,
 * modulo 6 (one of the first six swatches). */
export function hashColorIndex(path: string): number {
    let hash = 2166136261;
    for (let index = 0; index < path.length; index += 1) {
        hash ^= path.charCodeAt(index);
        hash = Math.imul(hash, 16777619) >>> 0;
    }
    return ((hash ^ (hash >>> 16)) >>> 0) % 6;
}

export type ShownIcon = { kind: "image"; src: string } | { kind: "emoji"; text: string; color: string } | { kind: "initials"; text: string; color: string } | { kind: "folder"; color: string };

/** What a project's icon shows. */
export function shownIcon(name: string, path: string, preference: ProjectIconPreference | undefined, detected: string | null): ShownIcon {
    const color = SWATCH_COLOURS[ICON_SWATCHES[preference?.color ?? hashColorIndex(path)] ?? "green"];
    const mode = preference?.mode ?? "auto";
    if (mode === "image" && preference?.image) return { kind: "image", src: preference.image };
    if (mode === "auto" && detected) return { kind: "image", src: detected };
    if (mode === "emoji" && preference?.emoji) return { kind: "emoji", text: preference.emoji, color };
    const trimmed = name.trim();
    if (/^[\p{L}\p{N}]/u.test(trimmed)) return { kind: "initials", text: Array.from(trimmed).slice(0, 2).join("").toUpperCase(), color };
    return { kind: "folder", color };
}

/** One grapheme of at most 32 code units that is a pictograph, a regional-indicator pair or a keycap. */
export function isValidEmoji(text: string): boolean {
    const value = text.trim();
    if (value === "" || value.length > 32) return false;
    const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
    const graphemes = [...segmenter.segment(value)];
    if (graphemes.length !== 1) return false;
    if (/^\p{Regional_Indicator}{2}$/u.test(value)) return true;
    if (/^[0-9#*]\uFE0F?\u20E3$/u.test(value)) return true;
    return /\p{Extended_Pictographic}/u.test(value);
}

// Editor themes from the grammar library's themes, loaded on first use: their token colours become
// Monaco theme rules (one rule per plain scope selector; selectors with descendants are left out,
// since a token's type is only its innermost scope), their editor colours the editor's.

export const EDITOR_THEME_DARK = "mivora-dark";
export const EDITOR_THEME_LIGHT = "mivora-light";

interface TokenColor {
    scope?: string | string[];
    settings: { foreground?: string; background?: string; fontStyle?: string };
}

export interface SourceTheme {
    type?: string;
    colors?: Record<string, string>;
    tokenColors?: TokenColor[];
}

export interface MonacoThemeData {
    base: "vs" | "vs-dark";
    inherit: boolean;
    rules: Array<{ token: string; foreground?: string; background?: string; fontStyle?: string }>;
    colors: Record<string, string>;
}

const colour = (value: string | undefined) => (value === undefined ? undefined : value.replace(/^#/, ""));

/** Monaco theme data from a TextMate theme. */
export function toMonacoTheme(theme: SourceTheme, dark: boolean): MonacoThemeData {
    const rules: MonacoThemeData["rules"] = [];
    for (const entry of theme.tokenColors ?? []) {
        const scopes = entry.scope === undefined ? [""] : Array.isArray(entry.scope) ? entry.scope : entry.scope.split(",");
        for (const raw of scopes) {
            const scope = raw.trim();
            if (scope.includes(" ")) continue;
            const rule: MonacoThemeData["rules"][number] = { token: scope };
            const foreground = colour(entry.settings.foreground);
            if (foreground !== undefined) rule.foreground = foreground;
            const background = colour(entry.settings.background);
            if (background !== undefined) rule.background = background;
            if (entry.settings.fontStyle !== undefined) rule.fontStyle = entry.settings.fontStyle;
            rules.push(rule);
        }
    }
    const colors: Record<string, string> = {};
    for (const [key, value] of Object.entries(theme.colors ?? {})) {
        if (key.startsWith("editor") || key.startsWith("diffEditor") || key.startsWith("scrollbar")) colors[key] = value;
    }
    return { base: dark ? "vs-dark" : "vs", inherit: true, rules, colors };
}

/** Both editor themes; loaded once. */
export async function loadEditorThemes(): Promise<{ dark: MonacoThemeData; light: MonacoThemeData }> {
    const [dark, light] = await Promise.all([import("@shikijs/themes/github-dark"), import("@shikijs/themes/github-light")]);
    return { dark: toMonacoTheme(dark.default as SourceTheme, true), light: toMonacoTheme(light.default as SourceTheme, false) };
}

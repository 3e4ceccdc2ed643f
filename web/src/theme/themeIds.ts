// The themes by id, and the choice between them the settings hold.

export const THEME_IDS = ["light-glass", "light-warm", "dark-starry", "dark-mocha"] as const;
export const LIGHT_THEME_IDS = ["light-glass", "light-warm"] as const;
export const DARK_THEME_IDS = ["dark-starry", "dark-mocha"] as const;
export const THEME_CATEGORIES = ["light", "dark", "system"] as const;

export type ThemeId = (typeof THEME_IDS)[number];
export type LightThemeId = (typeof LIGHT_THEME_IDS)[number];
export type DarkThemeId = (typeof DARK_THEME_IDS)[number];
export type ThemeCategory = (typeof THEME_CATEGORIES)[number];

/** The settings' choice of theme: one for light, one for dark, and which of them applies. */
export interface ThemeChoice {
    lightTheme: ThemeId;
    darkTheme: DarkThemeId;
    themeCategory: ThemeCategory;
}

// The four themes and what each gives the component kit.
import { theme as antdTheme, type ThemeConfig } from "antd";
import type { ThemeChoice, ThemeId } from "./themeIds";

export interface ThemeDefinition {
    kind: "light" | "dark";
    primary: string;
}

export const THEMES: Record<ThemeId, ThemeDefinition> = {
    "light-glass": { kind: "light", primary: "#4263eb" },
    "light-warm": { kind: "light", primary: "#a75d2b" },
    "dark-starry": { kind: "dark", primary: "#8198ff" },
    "dark-mocha": { kind: "dark", primary: "#f5bd69" },
};

export const MOTION_EASING = "cubic-bezier(0.2, 0, 0, 1)";

/** The dark theme when the category is "dark", or "system" while the system prefers a dark scheme;
 * otherwise the light theme. */
export function effectiveThemeId(choice: ThemeChoice, systemPrefersDark: boolean): ThemeId {
    const dark = choice.themeCategory === "dark" || (choice.themeCategory === "system" && systemPrefersDark);
    return dark ? choice.darkTheme : choice.lightTheme;
}

export function componentTheme(id: ThemeId, reducedMotion: boolean): ThemeConfig {
    const definition = THEMES[id];
    return {
        algorithm: definition.kind === "dark" ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm,
        token: {
            colorPrimary: definition.primary,
            borderRadius: 6,
            motion: !reducedMotion,
            motionDurationFast: "0.12s",
            motionDurationMid: "0.16s",
            motionDurationSlow: "0.2s",
            motionEaseInOut: MOTION_EASING,
            motionEaseOut: MOTION_EASING,
        },
        components: {
            Modal: { borderRadiusLG: 14 },
        },
    };
}

// The General page's small rules: the background settings behind each close behaviour, and the
// keyboard walk through a group of theme cards.
import type { BackgroundSettings, CloseBehaviour } from "../background/backgroundSettings";

export const CLOSE_BEHAVIOURS: readonly CloseBehaviour[] = ["ask", "background", "close"];

export function backgroundSettingsFor(behaviour: CloseBehaviour): BackgroundSettings {
    if (behaviour === "ask") return { askBeforeClose: true, runInBackground: false };
    return { askBeforeClose: false, runInBackground: behaviour === "background" };
}

/** The card an arrow key, Home or End moves to within its group (arrows wrap); null for other keys. */
export function themeCardAfterKey<T>(cards: readonly T[], current: T, key: string): T | null {
    if (cards.length === 0) return null;
    const index = Math.max(0, cards.indexOf(current));
    switch (key) {
        case "ArrowRight":
        case "ArrowDown":
            return cards[(index + 1) % cards.length]!;
        case "ArrowLeft":
        case "ArrowUp":
            return cards[(index - 1 + cards.length) % cards.length]!;
        case "Home":
            return cards[0]!;
        case "End":
            return cards[cards.length - 1]!;
        default:
            return null;
    }
}

export const SCROLLBACK_CHOICES = [5000, 10000, 20000, 50000] as const;
export const STALE_DAY_CHOICES = [1, 3, 7, 14, 30, 0] as const;
export const FONT_SIZE_CHOICES = [12, 14, 16, 18] as const;
export const GIT_FETCH_INTERVAL_CHOICES = [1, 3, 5, 10, 20, 30, 60] as const;

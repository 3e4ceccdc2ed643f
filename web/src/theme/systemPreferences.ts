// The system's colour-scheme and reduced-motion preferences, followed live.
import { useSyncExternalStore } from "react";

function mediaQuery(query: string): MediaQueryList | null {
    try {
        return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(query) : null;
    } catch {
        return null;
    }
}

function useMediaQuery(query: string): boolean {
    return useSyncExternalStore(
        (onChange) => {
            const list = mediaQuery(query);
            list?.addEventListener("change", onChange);
            return () => list?.removeEventListener("change", onChange);
        },
        () => mediaQuery(query)?.matches ?? false,
        () => false,
    );
}

export const PREFERS_DARK_QUERY = "(prefers-color-scheme: dark)";
export const PREFERS_REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

export function usePrefersDark(): boolean {
    return useMediaQuery(PREFERS_DARK_QUERY);
}

export function usePrefersReducedMotion(): boolean {
    return useMediaQuery(PREFERS_REDUCED_MOTION_QUERY);
}

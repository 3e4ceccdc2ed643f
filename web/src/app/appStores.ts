// The window's stores and its shortcut registry, created once at boot.
import { useStore } from "zustand";
import { createAppStore, type AppState, type StartupThemeRecord } from "../stores/appStore";
import { createAuxiliaryDockStore, type AuxiliaryDockState } from "../stores/auxiliaryDockStore";
import { createShortcutStore, type ShortcutState } from "../shortcuts/shortcutStore";
import { effectiveBindings, ShortcutRegistry } from "../shortcuts/shortcutRegistry";

declare global {
    interface Window {
        /** Published by /startup-theme.js before any module runs. */
        __MIVORA_STARTUP_THEME__?: StartupThemeRecord;
    }
}

export const appStore = createAppStore({
    startupTheme: typeof window === "undefined" ? null : (window.__MIVORA_STARTUP_THEME__ ?? null),
});
export const shortcutStore = createShortcutStore();
export const auxiliaryDockStore = createAuxiliaryDockStore();

export const shortcutRegistry = new ShortcutRegistry({
    bindings: () => effectiveBindings(shortcutStore.getState().overrides, appStore.getState().voiceShortcut),
});

export function useAppStore<T>(selector: (state: AppState) => T): T {
    return useStore(appStore, selector);
}

export function useShortcutStore<T>(selector: (state: ShortcutState) => T): T {
    return useStore(shortcutStore, selector);
}

export function useAuxiliaryDockStore<T>(selector: (state: AuxiliaryDockState) => T): T {
    return useStore(auxiliaryDockStore, selector);
}

/** The terminal settings every terminal view follows (workspace, dock and runner alike). */
export function useTerminalAppearance() {
    const fontSize = useAppStore((state) => state.terminalFontSize);
    const scrollback = useAppStore((state) => state.terminalScrollback);
    const cursorBlink = useAppStore((state) => state.terminalCursorBlink);
    const renderer = useAppStore((state) => state.terminalRenderer);
    return { fontSize, scrollback, cursorBlink, renderer };
}

// The frame every window's page stands in: theme and language, the settings life of the window,
// the shortcut registry, the toast host, and the page of the window's role.
import { ConfigProvider, type ConfigProviderProps } from "antd";
import antdEnUS from "antd/es/locale/en_US";
import antdZhCN from "antd/es/locale/zh_CN";
import { useEffect, useMemo, useState } from "react";
import { changeInterfaceLanguage, interfaceLanguageFor, type InterfaceLanguage } from "../i18n";
import type { SettingsController } from "../features/settings/settingsController";
import { STORAGE_KEYS } from "../storage/storageKeys";
import { localStorageOrNull } from "../storage/browserStorage";
import { componentTheme, effectiveThemeId } from "../theme/themes";
import { usePrefersDark, usePrefersReducedMotion } from "../theme/systemPreferences";
import { ToastHost } from "../toast/ToastHost";
import { ConnectionLostNotice } from "./ConnectionLostNotice";
import { shortcutRegistry, useAppStore } from "./appStores";
import { pageStyleNonce } from "./cspNonce";
import { useOnDemand } from "./onDemand";
import { pageOf } from "./pages";
import { whenIdleAfterPaint } from "./idle";
import type { WindowRole } from "./windowRole";

type Locale = NonNullable<ConfigProviderProps["locale"]>;

const componentLocales: Record<InterfaceLanguage, () => Promise<Locale>> = {
    "zh-CN": async () => antdZhCN,
    // The component kit carries its English texts anyway (they are its built-in fallback).
    "en-US": async () => antdEnUS,
    "ja-JP": () => import("antd/es/locale/ja_JP").then((module) => module.default),
};

export interface AppFrameProps {
    role: WindowRole;
    settings: SettingsController;
}

export function AppFrame({ role, settings }: AppFrameProps) {
    // Every menu of the interface is its own.
    useEffect(() => {
        const suppress = (event: MouseEvent) => event.preventDefault();
        document.addEventListener("contextmenu", suppress);
        return () => document.removeEventListener("contextmenu", suppress);
    }, []);

    useEffect(() => shortcutRegistry.attach(window), []);

    useEffect(() => {
        void settings.start();
    }, [settings]);

    const prefersDark = usePrefersDark();
    const reducedMotion = usePrefersReducedMotion();
    const lightTheme = useAppStore((state) => state.lightTheme);
    const darkTheme = useAppStore((state) => state.darkTheme);
    const themeCategory = useAppStore((state) => state.themeCategory);
    const themeId = effectiveThemeId({ lightTheme, darkTheme, themeCategory }, prefersDark);

    useEffect(() => {
        document.documentElement.setAttribute("data-theme", themeId);
    }, [themeId]);

    useEffect(() => {
        if (role === "overlay") return;
        // The next start paints its first frame in these colours (see /startup-theme.js).
        try {
            localStorageOrNull()?.setItem(STORAGE_KEYS.startupTheme, JSON.stringify({ lightTheme, darkTheme, themeCategory }));
        } catch (error) {
            console.warn("Failed to cache the startup theme:", error);
        }
    }, [role, lightTheme, darkTheme, themeCategory]);

    const language = useAppStore((state) => state.language);
    const [locale, setLocale] = useState<Locale>(antdZhCN);
    useEffect(() => {
        let current = true;
        const target = interfaceLanguageFor(language);
        Promise.all([changeInterfaceLanguage(target), componentLocales[target]()]).then(
            ([, componentLocale]) => {
                if (!current) return;
                setLocale(componentLocale);
                document.documentElement.lang = target;
            },
            (error: unknown) => console.warn(`Could not switch the interface to ${target}:`, error),
        );
        return () => {
            current = false;
        };
    }, [language]);

    // The toast host comes after the first frame: toasts asked for before then wait for it.
    const [toastsUp, setToastsUp] = useState(false);
    useEffect(() => whenIdleAfterPaint(() => setToastsUp(true)), []);

    const nonce = useMemo(() => pageStyleNonce(), []);
    const theme = useMemo(() => componentTheme(themeId, reducedMotion), [themeId, reducedMotion]);
    const Page = useOnDemand(pageOf(role))?.default;

    return (
        <ConfigProvider csp={{ nonce }} theme={theme} locale={locale} button={{ autoInsertSpace: false }}>
            {toastsUp && <ToastHost />}
            {role === "main" ? <ConnectionLostNotice /> : null}
            {Page !== undefined && <Page />}
        </ConfigProvider>
    );
}

// The interface texts. Simplified Chinese is built in (it is the start-up language and the fallback
// for missing texts); English and Japanese are loaded when first chosen.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import zhCN, { type Catalogue } from "./locales/zh-CN";

export const INTERFACE_LANGUAGES = ["zh-CN", "en-US", "ja-JP"] as const;
export type InterfaceLanguage = (typeof INTERFACE_LANGUAGES)[number];
export const DEFAULT_INTERFACE_LANGUAGE: InterfaceLanguage = "zh-CN";

/** The interface language of the setting `language` ("zh_CN", "en" or "ja"). */
export function interfaceLanguageFor(setting: unknown): InterfaceLanguage {
    if (setting === "en") return "en-US";
    if (setting === "ja" || setting === "ja-JP") return "ja-JP";
    return "zh-CN";
}

const catalogueLoaders: Record<InterfaceLanguage, () => Promise<Catalogue>> = {
    "zh-CN": async () => zhCN,
    "en-US": () => import("./locales/en-US").then((module) => module.default),
    "ja-JP": () => import("./locales/ja-JP").then((module) => module.default),
};

let initialized = false;

export function initI18n(): typeof i18next {
    if (initialized) return i18next;
    initialized = true;
    void i18next.use(initReactI18next).init({
        lng: DEFAULT_INTERFACE_LANGUAGE,
        fallbackLng: DEFAULT_INTERFACE_LANGUAGE,
        supportedLngs: [...INTERFACE_LANGUAGES],
        load: "currentOnly",
        resources: { [DEFAULT_INTERFACE_LANGUAGE]: { translation: zhCN } },
        interpolation: { escapeValue: false },
        returnNull: false,
        initAsync: false,
    });
    return i18next;
}

/** Loads the language's catalogue when needed and switches the texts to it. */
export async function changeInterfaceLanguage(language: InterfaceLanguage): Promise<void> {
    initI18n();
    if (!i18next.hasResourceBundle(language, "translation")) {
        const catalogue = await catalogueLoaders[language]();
        i18next.addResourceBundle(language, "translation", catalogue, true, true);
    }
    await i18next.changeLanguage(language);
}

export type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The texts of the current language, with `fallbacks` (else the key itself) for the texts the
 * catalogue lacks. */
export function withFallbackTexts(fallbacks: Readonly<Record<string, string>>): Translate {
    return (key, options = {}) => i18next.t(key, { defaultValue: fallbacks[key] ?? key, ...options });
}

export { i18next };

import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import enUS from "./locales/en-US";
import jaJP from "./locales/ja-JP";
import zhCN from "./locales/zh-CN";
import { changeInterfaceLanguage, i18next, initI18n, interfaceLanguageFor } from ".";
import { SHORTCUT_DEFINITIONS } from "../shortcuts/shortcutKeys";

const GROUPS = [
    "sessionFeedback", "markdownImage", "errorBoundary", "runtimeCli", "bottomRunner", "projectLaunchers", "background",
    "taskMonitor", "scheduledTasks", "common", "editorContextMenu", "titleBar", "globalSearch", "statusBar", "home",
    "sidebar", "projectLauncher", "tabBar", "newSessionMenu", "newSession", "fileTabs", "terminal", "updater", "settings",
    "sounds", "quickCommands", "auxiliaryDock", "remote", "filePreview", "projectIcons",
];

function leaves(tree: object, prefix = ""): Map<string, string> {
    const result = new Map<string, string>();
    for (const [key, value] of Object.entries(tree)) {
        const name = prefix === "" ? key : `${prefix}.${key}`;
        if (typeof value === "string") result.set(name, value);
        else for (const [inner, text] of leaves(value as object, name)) result.set(inner, text);
    }
    return result;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((match) => match[1]).sort();

const catalogues = { "zh-CN": zhCN, "en-US": enUS, "ja-JP": jaJP };

describe("the text catalogues", () => {
    it("each has the 30 groups in the same order", () => {
        for (const catalogue of Object.values(catalogues)) expect(Object.keys(catalogue)).toEqual(GROUPS);
    });

    it("carry exactly the same keys, with non-empty texts and the same placeholders", () => {
        const reference = leaves(zhCN);
        for (const [language, catalogue] of Object.entries(catalogues)) {
            const texts = leaves(catalogue);
            expect([...texts.keys()].sort(), language).toEqual([...reference.keys()].sort());
            for (const [key, text] of texts) {
                expect(text.trim(), `${language} ${key}`).not.toBe("");
                expect(placeholders(text), `${language} ${key}`).toEqual(placeholders(reference.get(key)!));
            }
        }
    });

    it("have every key the interface's code and shortcut table use", () => {
        const used = new Set<string>(SHORTCUT_DEFINITIONS.map((definition) => definition.textKey));
        const root = path.resolve(__dirname, "..");
        const walk = (dir: string): string[] =>
            readdirSync(dir).flatMap((name) => {
                const full = path.join(dir, name);
                return statSync(full).isDirectory() ? walk(full) : /\.(ts|tsx)$/.test(name) && !name.includes(".test.") ? [full] : [];
            });
        for (const file of walk(root)) {
            for (const match of readFileSync(file, "utf8").matchAll(/\bt\(\s*"([a-zA-Z]+(?:\.[a-zA-Z]+)+)"/g)) used.add(match[1]);
        }
        expect(used.size).toBeGreaterThan(10);
        for (const catalogue of Object.values(catalogues)) {
            const keys = leaves(catalogue);
            for (const key of used) expect(keys.has(key), key).toBe(true);
        }
    });

    it("switch by the language setting, inserting values unescaped and falling back to Chinese", async () => {
        initI18n();
        expect(["zh_CN", "en", "ja", "ja-JP", "fr", null].map(interfaceLanguageFor)).toEqual(["zh-CN", "en-US", "ja-JP", "ja-JP", "zh-CN", "zh-CN"]);
        await changeInterfaceLanguage("en-US");
        expect(i18next.t("settings.persistence.loadFailedDescription", { error: "<b>&</b>" })).toContain("<b>&</b>");
        i18next.addResource("zh-CN", "translation", "home.onlyInChinese", "仅中文");
        expect(i18next.t("home.onlyInChinese")).toBe("仅中文");
        await changeInterfaceLanguage("ja-JP");
        expect(i18next.t("errorBoundary.retry")).toBe("再試行");
        await changeInterfaceLanguage("zh-CN");
    });
});

// The two plain scripts that run before the root module: storage migration and the first paint's
// theme. Each runs here in a fresh context with a fake window, as the page would run it.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const publicDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../public");
const scripts = {
    migrate: fs.readFileSync(path.join(publicDir, "migrate-storage.js"), "utf8"),
    theme: fs.readFileSync(path.join(publicDir, "startup-theme.js"), "utf8"),
};

function storage(initial = {}, { failOn = null } = {}) {
    const items = new Map(Object.entries(initial));
    return {
        items,
        get length() {
            return items.size;
        },
        key: (i) => [...items.keys()][i] ?? null,
        getItem(key) {
            if (failOn === "get") throw new Error("SecurityError");
            return items.has(key) ? items.get(key) : null;
        },
        setItem(key, value) {
            if (failOn === "set") throw new Error("QuotaExceededError");
            items.set(key, String(value));
        },
    };
}

function run(script, { localStorage, prefersDark = false, matchMedia } = {}) {
    const attributes = {};
    const window = {
        localStorage,
        matchMedia: matchMedia ?? ((query) => ({ matches: query === "(prefers-color-scheme: dark)" && prefersDark })),
    };
    const context = { window, document: { documentElement: { setAttribute: (name, value) => (attributes[name] = value) } } };
    vm.runInNewContext(script, context);
    return { window, attributes };
}

describe("migrate-storage.js", () => {
    it("copies the former prefix's keys unless the new key holds a value, and keeps the old keys", () => {
        const local = storage({
            "bravelin-settings": "old settings",
            "bravelin-shortcuts": "old shortcuts",
            "mivora-shortcuts": "new shortcuts",
            "bravelin.remote-hosts.v1": "hosts",
            "other-bravelin": "untouched",
        });
        run(scripts.migrate, { localStorage: local });
        expect(Object.fromEntries(local.items)).toEqual({
            "bravelin-settings": "old settings",
            "bravelin-shortcuts": "old shortcuts",
            "mivora-shortcuts": "new shortcuts",
            "bravelin.remote-hosts.v1": "hosts",
            "other-bravelin": "untouched",
            "mivora-settings": "old settings",
            "mivora.remote-hosts.v1": "hosts",
        });
    });

    it("never stops the start when storage throws", () => {
        expect(() => run(scripts.migrate, { localStorage: storage({ "bravelin-a": "x" }, { failOn: "set" }) })).not.toThrow();
        expect(() => run(scripts.migrate, { localStorage: undefined })).not.toThrow();
    });
});

describe("startup-theme.js", () => {
    const cases = [
        ["no record: dark category, dark-starry", undefined, false, "dark-starry"],
        ["a corrupt record still boots dark-starry", "{not json", false, "dark-starry"],
        ["light category", JSON.stringify({ themeCategory: "light", lightTheme: "light-warm" }), false, "light-warm"],
        ["a dark id as light theme is ignored", JSON.stringify({ themeCategory: "light", lightTheme: "dark-mocha" }), false, "light-glass"],
        ["system category follows a dark system", JSON.stringify({ themeCategory: "system", darkTheme: "dark-mocha" }), true, "dark-mocha"],
        ["system category follows a light system", JSON.stringify({ themeCategory: "system", darkTheme: "dark-mocha" }), false, "light-glass"],
        ["an unknown category keeps the default", JSON.stringify({ themeCategory: "sepia", darkTheme: "dark-mocha" }), false, "dark-mocha"],
    ];

    it.each(cases)("%s", (_name, stored, prefersDark, expected) => {
        const local = storage(stored === undefined ? {} : { "mivora-startup-theme": stored });
        const { window, attributes } = run(scripts.theme, { localStorage: local, prefersDark });
        expect(attributes["data-theme"]).toBe(expected);
        expect(window.__MIVORA_STARTUP_THEME__.systemPrefersDark).toBe(prefersDark);
    });

    it("publishes the record and survives a storage and media queries that throw", () => {
        const { window, attributes } = run(scripts.theme, {
            localStorage: storage({}, { failOn: "get" }),
            matchMedia: () => {
                throw new Error("no media");
            },
        });
        expect(attributes["data-theme"]).toBe("dark-starry");
        expect(JSON.parse(JSON.stringify(window.__MIVORA_STARTUP_THEME__))).toEqual({
            lightTheme: "light-glass",
            darkTheme: "dark-starry",
            themeCategory: "dark",
            systemPrefersDark: false,
        });
    });
});

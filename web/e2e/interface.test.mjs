// The interface frame end to end, against the real executable: settings load into the page (language
// and theme), settings saved elsewhere reach a window with their revision, a settings store the
// application cannot read leaves a visible error instead of a blank page, and so does a page
// module that cannot be loaded.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startMivora, stopMivoraKeepingLog } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const READY = 'main[data-settings-ready="true"]';

/** Calls a command through the page's own bridge and returns its outcome as a plain record. */
function call(page, cmd, args) {
    return page.evaluate(
        async ([cmd, args]) => {
            try {
                return { ok: true, value: await window.__MIVORA_BRIDGE__.invoke(cmd, args) };
            } catch (error) {
                return { ok: false, error };
            }
        },
        [cmd, args],
    );
}

/** Saves some fields through a page's bridge, as a settings page of any window would. */
async function saveFields(page, fields) {
    const stored = await call(page, "get_persistent_settings", {});
    assert.equal(stored.ok, true, JSON.stringify(stored));
    const saved = await call(page, "save_persistent_settings", {
        settings: { ...stored.value, ...fields },
        changedFields: Object.keys(fields),
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.ok(Number.isInteger(saved.value), `revision ${saved.value}`);
    return saved.value;
}

function documentState(page) {
    return page.evaluate(() => ({
        lang: document.documentElement.lang,
        theme: document.documentElement.getAttribute("data-theme"),
        startupTheme: window.__MIVORA_STARTUP_THEME__,
    }));
}

async function waitForDocument(page, expected) {
    await page.waitForFunction(
        ([lang, theme]) => document.documentElement.lang === lang && document.documentElement.getAttribute("data-theme") === theme,
        [expected.lang, expected.theme],
        { timeout: 60_000 },
    );
}

/** Errors a page logged, apart from those a test provoked on purpose. */
function unexpectedErrors(page, allowed = []) {
    return page.errors.filter((text) => !allowed.some((pattern) => pattern.test(text)));
}

async function settingsCommandsAnswer(page) {
    const outcome = await call(page, "get_persistent_settings", {});
    return !(outcome.ok === false && typeof outcome.error === "string" && outcome.error.includes("not found"));
}

describe("the interface shell", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let commandsPresent = true;

    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator("main.mivora-main[data-window-label]").waitFor({ timeout: 60_000 });
        commandsPresent = await settingsCommandsAnswer(page);
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "shell");
    });

    test("boots a fresh store with the defaults and logs nothing", async (t) => {
        if (!commandsPresent) return t.skip("this executable has no settings commands yet");
        await page.locator(READY).waitFor({ timeout: 60_000 });
        // A fresh store: the defaults (Chinese, dark category, dark-starry).
        assert.deepEqual((await documentState(page)).lang, "zh-CN");
        assert.equal((await documentState(page)).theme, "dark-starry");
        assert.deepEqual(unexpectedErrors(page), []);
    });

    test("a window boots in the stored language and theme, and paints its first frame in that theme", async (t) => {
        if (!commandsPresent) return t.skip("this executable has no settings commands yet");
        await saveFields(page, { language: "en", themeCategory: "light", lightTheme: "light-warm" });
        // The window that saved follows at once.
        await waitForDocument(page, { lang: "en-US", theme: "light-warm" });

        // A browser with empty storage: everything comes from the application.
        const fresh = await launchBrowser();
        try {
            const other = await fresh.newPage();
            await other.goto(app.url.replace(/#.*$/, "") + "#w=" + app.credential);
            await other.locator(READY).waitFor({ timeout: 60_000 });
            await waitForDocument(other, { lang: "en-US", theme: "light-warm" });
            assert.deepEqual(unexpectedErrors(other), []);
        } finally {
            await fresh.close();
        }
        // The fresh browser took the window's socket over; a new page takes it back. Its storage
        // holds the startup theme now, so the root script paints light-warm before any module runs.
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(READY).waitFor({ timeout: 60_000 });
        const state = await documentState(page);
        assert.equal(state.startupTheme.lightTheme, "light-warm");
        assert.equal(state.startupTheme.themeCategory, "light");
        await waitForDocument(page, { lang: "en-US", theme: "light-warm" });
    });

    test("a page module that cannot load shows the error boundary, not a blank page", async () => {
        const broken = await browser.newPage();
        await broken.route(/\/assets\/MainWindow-[^/]*\.js$/, (route) => route.abort("connectionrefused"));
        await broken.goto(app.url);
        const boundary = broken.getByRole("alert").filter({ hasText: /界面出现错误|Something went wrong|エラーが発生しました/ });
        await boundary.waitFor({ timeout: 60_000 });
        const text = await boundary.textContent();
        assert.match(text, /重新加载|Reload|再読み込み/);
        assert.match(text, /重试|Try again|再試行/);
        assert.ok(broken.errors.some((error) => error.includes("[Mivora:app]")), broken.errors.join("\n"));
        await broken.close();
        // The broken page had taken the window's socket over; give the window a working page again.
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator("main.mivora-main[data-window-label]").waitFor({ timeout: 60_000 });
    });
    // Runs last: opening a project from the launcher replaces the window "main".
    test("settings saved in one window reach another with the revision of their save", async (t) => {
        if (!commandsPresent) return t.skip("this executable has no settings commands yet");
        const [receiver, saver, real] = await twoWindows(t);

        // The receiving window records the revisions it is sent.
        await receiver.evaluate(() => {
            window.__seenRevisions = [];
            void window.__MIVORA_BRIDGE__.listen("persistent-settings-updated", (payload) => window.__seenRevisions.push(payload.revision));
        });
        const revision = await saveFields(saver, { language: "ja", themeCategory: "dark", darkTheme: "dark-mocha" });
        await waitForDocument(receiver, { lang: "ja-JP", theme: "dark-mocha" });
        assert.deepEqual(await receiver.evaluate(() => window.__seenRevisions), [revision]);
        if (real) await waitForDocument(saver, { lang: "ja-JP", theme: "dark-mocha" });

        // Adopting the change saved nothing back: the next save is the very next revision.
        await new Promise((resolve) => setTimeout(resolve, 600));
        const next = await saveFields(saver, { themeCategory: "light" });
        assert.equal(next, revision + 1);
        await waitForDocument(receiver, { lang: "ja-JP", theme: "light-warm" });
        assert.deepEqual(await receiver.evaluate(() => window.__seenRevisions), [revision, next]);
        assert.deepEqual(unexpectedErrors(receiver), []);
        assert.deepEqual(unexpectedErrors(saver, [/closed by the application/]), []);
    });

    /** Two live windows: project windows opened through the application (headless, it prints
     * the address of every window it shows). Without that command, the main page alone, with the
     * change saved through its bridge as another window's would be. */
    async function twoWindows(t) {
        const openFrom = async (from) => {
            const before = windowLines(app).length;
            const folder = fs.mkdtempSync(path.join(app.dirs.home, "project-"));
            const opened = await call(from, "open_project_window", { path: folder, disposition: "new_window" });
            if (!opened.ok && opened.error !== "bridge disconnected") return { error: opened.error };
            const url = await waitFor(() => windowLines(app)[before]?.url);
            const next = await browser.newPage();
            await next.goto(url);
            await next.locator(READY).waitFor({ timeout: 60_000 });
            return { page: next };
        };
        const first = await openFrom(page);
        if (first.error !== undefined) {
            t.diagnostic(`no second window (${JSON.stringify(first.error)}): the change is saved through the main page's own bridge`);
            return [page, page, false];
        }
        const second = await openFrom(first.page);
        assert.equal(second.error, undefined, JSON.stringify(second.error));
        return [first.page, second.page, true];
    }
});

describe("a settings store the application cannot read", TIMEOUT, () => {
    let app;
    let browser;
    let page;

    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "shell-broken-settings");
    });

    test("shows the lasting load error with the application's text, and saves nothing", async (t) => {
        const sqlite = spawnSync("sqlite3", ["-version"]);
        if (sqlite.status !== 0) return t.skip("no sqlite3 command on this machine");
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator("main.mivora-main[data-window-label]").waitFor({ timeout: 60_000 });
        if (!(await settingsCommandsAnswer(page))) return t.skip("this executable has no settings commands yet");
        await page.locator(READY).waitFor({ timeout: 60_000 });

        // The settings table is gone from under the application: every load of the settings fails.
        // (One damaged row only reads as its default.)
        const database = path.join(app.dirs.data, "com.mivora.desktop", "mivora.db");
        const broke = spawnSync(
            "sqlite3",
            [database, "UPDATE app_settings SET value = 'light-glass' WHERE key = 'theme.lightTheme'; ALTER TABLE app_settings RENAME TO app_settings_aside;"],
            { encoding: "utf8" },
        );
        assert.equal(broke.status, 0, broke.stderr);
        const failing = await call(page, "get_persistent_settings", {});
        assert.equal(failing.ok, false);
        assert.match(failing.error, /app_settings/);

        page = await browser.newPage();
        await page.goto(app.url);
        const toast = page.locator(".mivora-toast-error").filter({ hasText: "设置加载失败" });
        await toast.waitFor({ timeout: 60_000 });
        assert.match(await toast.textContent(), /app_settings/);
        // The component kit's styles apply under the page's policy: the toast sits fixed, bottom right.
        await new Promise((resolve) => setTimeout(resolve, 500)); // its entry motion
        const placement = await page.evaluate(() => {
            const holder = document.querySelector(".ant-notification");
            const notice = document.querySelector(".mivora-toast-error");
            const box = notice.getBoundingClientRect();
            return {
                position: getComputedStyle(holder).position,
                fromBottom: Math.round(window.innerHeight - box.bottom),
                rightHalf: box.left > window.innerWidth / 2,
                nonced: [...document.querySelectorAll("style")].every((style) => style.nonce !== ""),
            };
        });
        assert.deepEqual(placement, { position: "fixed", fromBottom: 20, rightHalf: true, nonced: true });
        assert.equal(await page.locator('main[data-settings-ready="false"]').count(), 1);

        // Nothing is saved during this run: the table set aside still holds what the test wrote, and
        // no new one was made.
        await new Promise((resolve) => setTimeout(resolve, 600));
        const row = spawnSync("sqlite3", [database, "SELECT value FROM app_settings_aside WHERE key = 'theme.lightTheme';"], { encoding: "utf8" });
        assert.equal(row.stdout.trim(), "light-glass");
        const tables = spawnSync("sqlite3", [database, "SELECT count(*) FROM sqlite_master WHERE name = 'app_settings';"], { encoding: "utf8" });
        assert.equal(tables.stdout.trim(), "0");
        assert.deepEqual(unexpectedErrors(page), []);
    });
});

/** The "window <label> <url>" lines the executable printed after the main window's address. */
function windowLines(app) {
    return [...app.stdout().matchAll(/^window (\S+) (\S+)$/gm)].map((match) => ({ label: match[1], url: match[2] }));
}

async function waitFor(probe, timeoutMs = 10_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await probe();
        if (value !== undefined) return value;
        if (Date.now() > deadline) throw new Error("timed out");
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

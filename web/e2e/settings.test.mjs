// The settings panel end to end, against the real executable: the search finds pages by their
// translated label, a shortcut that another action has is refused, a profile name that exists is
// refused, and a setting changed in one window shows in another.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil, windowLines, waitForCount } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const READY = 'main[data-settings-ready="true"]';
const PANEL = '[data-view="settings"]';

async function openSettings(page) {
    await page.locator(READY).waitFor({ timeout: 60_000 });
    await openSettingsPanel(page);
}

async function showPage(page, id) {
    await page.locator(`${PANEL} [data-settings-page="${id}"]`).click();
    await page.locator(`[data-settings-page-body="${id}"]`).waitFor({ timeout: 60_000 });
}

async function storedSettings(page) {
    const outcome = await invokeInPage(page, "get_persistent_settings", {});
    assert.equal(outcome.ok, true, JSON.stringify(outcome));
    return outcome.value;
}

describe("the settings panel", TIMEOUT, () => {
    let app;
    let browser;
    let page;

    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(READY).waitFor({ timeout: 60_000 });
        // English, so that the labels are the ones the search is written against.
        const stored = await storedSettings(page);
        const saved = await invokeInPage(page, "save_persistent_settings", { settings: { ...stored, language: "en" }, changedFields: ["language"] });
        assert.equal(saved.ok, true, JSON.stringify(saved));
        await page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: 60_000 });
        await openSettings(page);
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "settings");
    });

    test('"net" finds only Network, and nothing matching says so', async () => {
        const search = page.locator(`${PANEL} [data-settings-search] input, ${PANEL} input[data-settings-search]`).first();
        await search.fill("net");
        await waitUntil(async () => ((await page.locator(`${PANEL} [data-settings-page]`).count()) === 1 ? true : undefined), { what: "one page left" });
        assert.deepEqual(await page.locator(`${PANEL} [data-settings-page]`).evaluateAll((items) => items.map((item) => item.textContent)), ["Network"]);
        await search.fill("zzz");
        await page.locator("[data-settings-no-results]").waitFor({ timeout: 60_000 });
        await search.fill("");
        await waitForCount(page.locator(`${PANEL} [data-settings-page]`), 19, "every settings page listed again");
        assert.deepEqual(page.errors, []);
    });

    test("a shortcut another action has is refused; a free one is bound and stored", async () => {
        await showPage(page, "shortcuts");
        const recorder = page.locator('[data-shortcut-record="newSession"]');
        await recorder.click();
        await page.locator('[data-shortcut-record="newSession"][data-recording="recording"]').waitFor({ timeout: 60_000 });
        await page.keyboard.press("Control+Shift+F");
        await page.getByText('This shortcut is already used for "Search in files". Change or clear that binding first.').first().waitFor({ timeout: 60_000 });
        assert.equal(await page.locator('[data-shortcut-keys="newSession"]').textContent(), "Ctrl+N");

        await recorder.click();
        await page.locator('[data-shortcut-record="newSession"][data-recording="recording"]').waitFor({ timeout: 60_000 });
        await page.keyboard.press("F5");
        await waitUntil(async () => ((await page.locator('[data-shortcut-keys="newSession"]').textContent()) === "F5" ? true : undefined), { what: "F5 bound" });
        await waitUntil(async () => ((await storedSettings(page)).keyboardShortcuts?.newSession === "F5" ? true : undefined), { what: "the override stored" });
    });

    test("a profile name that exists, in another letter case, is refused", async () => {
        await showPage(page, "git");
        const dialog = page.locator('[data-dialog="git-profile"]');
        const create = async (name) => {
            await page.locator('[data-action="create-profile"]').click();
            await dialog.locator('input[name="profileName"]').fill(name);
            await dialog.locator('textarea[name="profileInstructions"]').fill(`rules of ${name}`);
            await dialog.locator('[data-action="save-profile"]').click();
        };
        await create("Team Style");
        await waitUntil(async () => ((await storedSettings(page)).gitCommitMessageProfiles.length === 4 ? true : undefined), { what: "the new profile stored" });
        await create("team style");
        await dialog.locator('[data-profile-error="duplicateName"]').waitFor({ timeout: 60_000 });
        assert.equal(await dialog.locator('[data-profile-error="duplicateName"]').textContent(), "A profile with this name already exists");
        await page.keyboard.press("Escape");
        await new Promise((resolve) => setTimeout(resolve, 600));
        const names = (await storedSettings(page)).gitCommitMessageProfiles.map((profile) => profile.name);
        assert.deepEqual(names, ["精简", "适中", "详细", "Team Style"]);
    });

    test("a change in one window shows in another", async (t) => {
        const openWindow = async (from) => {
            const before = windowLines(app).length;
            const folder = fs.mkdtempSync(path.join(app.dirs.home, "project-"));
            const opened = await invokeInPage(from, "open_project_window", { path: folder, disposition: "new_window" });
            if (!opened.ok && opened.error !== "bridge disconnected") return { error: opened.error };
            const url = await waitUntil(() => windowLines(app)[before]?.url, { what: "a new window" });
            const next = await browser.newPage();
            await next.goto(url);
            await next.locator(READY).waitFor({ timeout: 60_000 });
            return { page: next };
        };
        const first = await openWindow(page);
        if (first.error !== undefined) return t.skip(`no second window: ${JSON.stringify(first.error)}`);
        const second = await openWindow(first.page);
        assert.equal(second.error, undefined, JSON.stringify(second.error));
        const [a, b] = [first.page, second.page];
        for (const window of [a, b]) {
            await openSettings(window);
            await showPage(window, "terminal");
        }
        const blink = (window) => window.locator('[data-settings-row="terminalCursorBlink"] button[role="switch"]');
        assert.equal(await blink(b).getAttribute("aria-checked"), "false");
        await blink(a).click();
        await waitUntil(async () => ((await blink(b).getAttribute("aria-checked")) === "true" ? true : undefined), { timeoutMs: 60_000, what: "the other window to follow" });
        assert.equal((await storedSettings(b)).terminalCursorBlink, true);
        assert.deepEqual(b.errors, []);
    });
});

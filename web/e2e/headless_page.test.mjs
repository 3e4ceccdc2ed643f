// The page of a headless run as a new user meets it: "Open folder" with a project open asks for a
// typed path (there is no folder picker), and a page whose application has gone says so.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
    launchBrowser,
    openFromLauncher,
    startMivora,
    stopMivoraKeepingLog,
    waitUntil,
    windowLines,
} from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;
let first;
let second;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash" } });
    first = path.join(app.dirs.root, "first");
    second = path.join(app.dirs.root, "second");
    for (const folder of [first, second]) fs.mkdirSync(folder, { mode: 0o700 });
    browser = await launchBrowser();
    const launcher = await browser.newPage();
    await launcher.goto(app.url);
    ({ page } = await openFromLauncher(app, browser, launcher, first, "current_window"));
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "headless_page");
});

describe("a headless run's page", TIMEOUT, () => {
    test("opens another folder by its typed path once a project is open", async () => {
        const windowsBefore = windowLines(app).length;
        await page.locator('[data-action="project-switcher"]').click();
        await page.getByRole("menuitem", { name: /打开文件夹/ }).click();
        const prompt = page.locator('[data-dialog="project-path"]');
        await prompt.waitFor({ timeout: 60_000 });
        await prompt.locator('input[name="projectPath"]').fill(`  ${second}  `);
        await prompt.locator('[data-action="open-project"]').click();
        // The application may ask where to open it (answered once: the dialog stays a moment while
        // it closes, its buttons disabled), or open a window of its own.
        let answered = false;
        const shown = await waitUntil(
            async () => {
                if ((await page.locator(`[data-project-path="${second}"]`).count()) > 0) return "this window";
                const opened = windowLines(app)[windowsBefore];
                if (opened !== undefined) return `window ${opened.label}`;
                const choice = page.locator('[data-dialog="project-open-choice"]');
                if (!answered && (await choice.count()) > 0 && (await choice.isVisible())) {
                    await choice.locator('[data-action="open-current-window"]').click();
                    answered = true;
                }
                return undefined;
            },
            { timeoutMs: 60_000, intervalMs: 100, what: `the project ${second} to open` },
        );
        assert.ok(shown);
        assert.equal(await prompt.count(), 0);
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });

    test("says the connection is lost once the application is gone, with a reload", async () => {
        assert.equal(await page.locator('[data-notice="connection-lost"]').count(), 0);
        await app.stop();
        const notice = page.locator('[data-notice="connection-lost"]');
        await notice.waitFor({ timeout: 60_000 });
        assert.match(await notice.innerText(), /与 Mivora 的连接已断开/);
        assert.equal(await notice.locator('[data-action="reload-page"]').isVisible(), true);
    });
});

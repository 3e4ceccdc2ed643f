// The launcher's first frame: the page fetches what the launcher draws and no more. The terminal
// emulator and the dialogs arrive after that frame, under the page's policy, and opening a project
// from the launcher then shows a working terminal.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
    launchBrowser,
    openFromLauncher,
    openNewTerminal,
    startMivora,
    stopMivoraKeepingLog,
    waitUntil,
} from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
// Strings only the terminal emulator's code and the dialogs' code carry.
const SIGNATURES = { "the terminal emulator": "xterm-helper-textarea", "the project-open dialog": "project-open-choice" };

let app;
let browser;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash" } });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "first_frame");
});

/** Runs in the page before its scripts: the scripts fetched by the frame that first shows the launcher. */
function noteScriptsAtLauncherFrame() {
    const observer = new MutationObserver(() => {
        if (document.querySelector('[data-mode="launcher"]') === null) return;
        observer.disconnect();
        requestAnimationFrame(() => {
            window.__launcherFrameScripts = performance.getEntriesByType("resource").map((entry) => entry.name).filter((name) => name.endsWith(".js"));
        });
    });
    observer.observe(document, { subtree: true, childList: true });
}

/** The scripts among `urls` whose text carries each signature. */
function scriptsCarrying(page, urls) {
    return page.evaluate(
        async ([urls, signatures]) => {
            const found = {};
            for (const url of urls) {
                const text = await (await fetch(url)).text();
                for (const [what, signature] of Object.entries(signatures)) if (text.includes(signature)) (found[what] ??= []).push(url);
            }
            return found;
        },
        [urls, SIGNATURES],
    );
}

describe("the launcher's first frame", TIMEOUT, () => {
    test("fetches neither the terminal emulator nor the dialogs; both come after it and work", async () => {
        const page = await browser.newPage();
        await page.addInitScript(noteScriptsAtLauncherFrame);
        await page.goto(app.url);
        const atFrame = await waitUntil(() => page.evaluate(() => window.__launcherFrameScripts), { timeoutMs: 60_000, what: "the launcher's first frame" });
        assert.ok(atFrame.length > 0, "the launcher's frame ran scripts");
        assert.deepEqual(await scriptsCarrying(page, atFrame), {}, `fetched by the launcher's first frame: ${atFrame.join(", ")}`);

        // Once the page is idle it fetches them, so that opening a project waits for no download.
        const later = await waitUntil(
            async () => {
                const scripts = await page.evaluate(() => performance.getEntriesByType("resource").map((entry) => entry.name).filter((name) => name.endsWith(".js")));
                const found = await scriptsCarrying(page, scripts);
                return Object.keys(found).length === Object.keys(SIGNATURES).length ? found : undefined;
            },
            { timeoutMs: 60_000, intervalMs: 200, what: "the terminal emulator and the dialogs, fetched while idle" },
        );
        assert.equal(Object.keys(later).length, 2);

        const folder = path.join(app.dirs.root, "project");
        fs.mkdirSync(folder, { mode: 0o700 });
        const { page: shown } = await openFromLauncher(app, browser, page, folder, "current_window");
        await openNewTerminal(shown);
        // Chunks and their style sheets loaded on demand pass the page's policy.
        assert.deepEqual(shown.errors, []);
    });
});

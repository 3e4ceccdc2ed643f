// Workspace recovery end to end: a project with two shells in split panes is closed, the
// application is started again on the same data, and the window, its panes and tabs come back;
// each shell shows its saved screen first and then a live new shell below it. The terminals'
// styles pass the page's content-security policy.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
    launchBrowser,
    openNewTerminal,
    saveLog,
    startMivora,
    terminalRows,
    terminalSelector,
    terminalSessionIds,
    typeLine,
    waitForRow,
    waitUntil,
    windowLines,
} from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

/** Errors the page threw (console errors are reported as diagnostics, not failures). */
function uncaught(page) {
    return page.errors.filter((text) => !text.startsWith("console:"));
}

function policyViolations(page) {
    return page.errors.filter((text) => text.includes("Content Security Policy"));
}

/**
 * Waits for the project `folder` to be shown, in `page` itself or in a window the application
 * opened for it, and returns the page that shows it. A launcher form is filled when `open` is set.
 */
async function projectPage(app, browser, page, folder, { open = false } = {}) {
    const windowsBefore = open ? windowLines(app).length : 1;
    if (open) {
        await page.locator('[data-mode="launcher"]').waitFor({ timeout: 60_000 });
        await page.locator('input[name="projectPath"]').fill(folder);
        await page.locator('[data-action="open-project"]').click();
    }
    const shown = `[data-project-path="${folder}"]`;
    const where = await waitUntil(
        async () => {
            const opened = windowLines(app)[windowsBefore];
            if (opened !== undefined) return { window: opened };
            if (page.isClosed()) return undefined;
            if ((await page.locator(shown).count()) > 0) return { samePage: true };
            const dialog = page.locator('[data-dialog="project-open-choice"]');
            // The dialog's button may still be disabled, or the dialog may close on its own: a short
            // try each round, so that the outer wait keeps looking for the opened project.
            if ((await dialog.count()) > 0 && (await dialog.isVisible()))
                await dialog.locator('[data-action="open-current-window"]').click({ timeout: 1_000 }).catch(() => {});
            return undefined;
        },
        { timeoutMs: 60_000, intervalMs: 100, what: `the project ${folder} to be shown` },
    );
    if (where.samePage) return page;
    const next = await browser.newPage();
    await next.setViewportSize({ width: 1400, height: 800 });
    await next.goto(where.window.url);
    await next.locator(shown).waitFor({ timeout: 60_000 });
    return next;
}

function paneOf(page, sessionId) {
    return page.locator(".mivora-pane[data-pane-id]").filter({ has: page.locator(terminalSelector(sessionId)) });
}

/** Which pane holds which session tab, as drawn: pane id -> session ids of its tabs. */
async function paneTabs(page) {
    return page.evaluate(() => {
        const panes = {};
        for (const pane of document.querySelectorAll(".mivora-pane[data-pane-id]")) {
            panes[pane.getAttribute("data-pane-id")] = [...pane.querySelectorAll("[data-mivora-terminal][data-session-id]")].map((el) =>
                el.getAttribute("data-session-id"),
            );
        }
        return panes;
    });
}

/** Visible rows with their trailing blanks removed. */
async function rows(page, sessionId) {
    return (await terminalRows(page, sessionId)).map((row) => row.trimEnd());
}

/** How many rows after `from` are bare prompts (end in "$" or "#"). */
function promptsAfter(lines, from) {
    return lines.slice(from + 1).filter((line) => /[$#]$/.test(line)).length;
}

/** The style elements inside the page's terminals, and how many of them lack the page's nonce. */
function terminalStyles(page) {
    return page.evaluate(() => {
        const styles = [...document.querySelectorAll("[data-mivora-terminal] style")];
        return { total: styles.length, withoutNonce: styles.filter((element) => element.nonce === "").length };
    });
}

async function waitForExit(app, ms) {
    let timer;
    return Promise.race([
        app.exited,
        new Promise((resolve) => {
            timer = setTimeout(() => resolve("still running"), ms);
        }),
    ]).finally(() => clearTimeout(timer));
}

describe("workspace recovery across a restart", TIMEOUT, () => {
    let browser;
    let first;
    let second;
    let dirs;
    const pages = [];

    before(async () => {
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        for (const [name, app] of [
            ["recovery-first", first],
            ["recovery-second", second],
        ]) {
            if (!app) continue;
            const status = await app.stop();
            saveLog(`${name}.mivora.stderr.log`, `exit: ${JSON.stringify(status)}\n${app.stderr()}`);
        }
        if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
    });

    test("the project, its panes and its shells come back, each shell below its saved screen", async (t) => {
        first = await startMivora({ env: { SHELL: "/bin/bash" }, keepDirs: true });
        dirs = first.dirs;
        const folder = path.join(dirs.home, "recovered-project");
        fs.mkdirSync(folder, { mode: 0o700 });

        const launcher = await browser.newPage();
        pages.push(launcher);
        await launcher.setViewportSize({ width: 1400, height: 800 });
        await launcher.goto(first.url);
        const page = await projectPage(first, browser, launcher, folder, { open: true });
        if (page !== launcher) pages.push(page);

        const left = await openNewTerminal(page);
        const right = await openNewTerminal(page, {
            click: () => paneOf(page, left).locator('[data-action="split-right"]').first().click(),
        });
        const panesBefore = await paneTabs(page);
        assert.equal(Object.keys(panesBefore).length, 2, JSON.stringify(panesBefore));
        await typeLine(page, left, "echo first-1");
        await waitForRow(page, left, /^first-1$/);
        await typeLine(page, right, "echo second-2");
        await waitForRow(page, right, /^second-2$/);

        // Closing now checkpoints the shells, flushes the recovery save and ends the application.
        await page.locator('[data-action="window-close"]').click();
        const prompt = page.locator('[data-dialog="close-window"]');
        await prompt.waitFor({ timeout: 60_000 });
        await prompt.locator('[data-action="close-now"]').click();
        assert.deepEqual(await waitForExit(first, 30_000), { code: 0, signal: null }, first.stderr());
        assert.deepEqual(uncaught(page).filter((text) => !text.includes("bridge disconnected")), []);

        // The same data folders: the main window reopens the last project by itself.
        second = await startMivora({ env: { SHELL: "/bin/bash" }, dirs, keepDirs: true });
        const main = await browser.newPage();
        pages.push(main);
        await main.setViewportSize({ width: 1400, height: 800 });
        await main.goto(second.url);
        const restored = await projectPage(second, browser, main, folder);
        if (restored !== main) pages.push(restored);

        await waitUntil(
            async () => {
                const ids = await terminalSessionIds(restored);
                return ids.includes(left) && ids.includes(right) ? true : undefined;
            },
            { timeoutMs: 60_000, what: "both restored terminal views" },
        );
        const panesAfter = await paneTabs(restored);
        assert.deepEqual(Object.values(panesAfter).sort(), Object.values(panesBefore).sort(), "the same tabs in the same split panes");

        for (const [sessionId, marker] of [
            [left, "first-1"],
            [right, "second-2"],
        ]) {
            // The saved screen ends in the old shell's prompt; the new shell's prompt follows it on
            // a row of its own instead of writing over the history.
            await waitForRow(restored, sessionId, new RegExp(`^${marker}$`), { timeoutMs: 60_000 });
            const settled = await waitUntil(
                async () => {
                    const lines = await rows(restored, sessionId);
                    const markerRow = lines.indexOf(marker);
                    return markerRow >= 0 && promptsAfter(lines, markerRow) >= 2 ? lines : undefined;
                },
                { timeoutMs: 60_000, what: `a new prompt below ${marker}` },
            ).catch(async (error) => {
                throw new Error(`${error.message}; rows: ${JSON.stringify(await rows(restored, sessionId))}`);
            });
            t.diagnostic(`${marker}: ${JSON.stringify(settled.filter((line) => line !== ""))}`);

            // The new shell is live and the saved screen stays above what it prints.
            await typeLine(restored, sessionId, "echo again");
            await waitForRow(restored, sessionId, /^again$/);
            const lines = await rows(restored, sessionId);
            const markerRow = lines.indexOf(marker);
            assert.ok(markerRow >= 0 && markerRow < lines.indexOf("again"), JSON.stringify(lines));
        }
        assert.deepEqual(uncaught(restored), []);

        // The emulator's own style elements carry the page's nonce and none was refused, while the
        // policy is in force: a style element parsed from markup is refused.
        const styles = await terminalStyles(restored);
        assert.ok(styles.total > 0 && styles.withoutNonce === 0, JSON.stringify(styles));
        for (const page of pages) assert.deepEqual(policyViolations(page), [], "no style was refused by the page's policy");
        await restored.evaluate(() => {
            const holder = document.createElement("div");
            holder.innerHTML = "<style>body { outline: 1px solid red; }</style>";
            document.body.append(holder);
        });
        await waitUntil(() => (policyViolations(restored).length > 0 ? true : undefined), { timeoutMs: 60_000, what: "the policy to refuse an injected style" });
    });

});

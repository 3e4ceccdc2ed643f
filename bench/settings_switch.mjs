#!/usr/bin/env node
// Switching settings pages in headless Chromium, beside switching the same panel to a page that has
// nothing to draw (the empty state of a page this build does not have) as the anchor, in the same
// run and the same page.
//
//   node bench/settings_switch.mjs [--samples 40] [--runs 3]
//
// One sample is a click on a navigation item until the first animation frame after the chosen
// page's content is in the document, on the page's own clock (performance.now()). The pages cycle
// through General, Network, Terminal, Shortcuts and Git; the anchor alternates between two empty
// pages (Skills, Hooks); page and anchor samples are interleaved. Every page is shown once before
// timing (its module loaded and, for the daily pages, which the panel keeps, built); those first
// showings are printed too. Each run starts a fresh headless Mivora with fresh data.
// The figure is the median of a run's samples; the run medians' median is printed last.
//
// MIVORA_EXECUTABLE (default build/mivora) and MIVORA_CHROMIUM (default /usr/bin/chromium) pick
// the programs.
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.MIVORA_EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const harness = await import(new URL(`file://${path.join(repo, "web", "e2e", "harness.mjs")}`).href);

const { values: options } = parseArgs({ options: { samples: { type: "string", default: "40" }, runs: { type: "string", default: "3" } } });
const SAMPLES = Math.max(1, Number.parseInt(options.samples, 10) || 1);
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 1);
const PAGES = ["general", "network", "terminal", "shortcuts", "git"];
const EMPTY = ["skills", "hooks"];

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

/** Clicks the item of `page` and resolves with the time to the first frame after its content. */
function switchTo(browserPage, page, empty) {
    return browserPage.evaluate(
        ([page, empty]) =>
            new Promise((resolve, reject) => {
                const selector = empty ? `[data-settings-empty="${page}"]` : `[data-settings-page-body="${page}"]`;
                const item = document.querySelector(`[data-view="settings"] [data-settings-page="${page}"]`);
                if (item === null) return reject(new Error(`no navigation item ${page}`));
                const timer = setTimeout(() => reject(new Error(`${page} not shown`)), 10_000);
                const done = (start) => {
                    requestAnimationFrame(() => {
                        clearTimeout(timer);
                        resolve(performance.now() - start);
                    });
                };
                const start = performance.now();
                item.click();
                if (document.querySelector(selector) !== null) return done(start);
                const observer = new MutationObserver(() => {
                    if (document.querySelector(selector) === null) return;
                    observer.disconnect();
                    done(start);
                });
                observer.observe(document.body, { childList: true, subtree: true, attributes: true });
            }),
        [page, empty],
    );
}

async function oneRun() {
    const app = await harness.startMivora();
    const browser = await harness.launchBrowser();
    try {
        const page = await browser.newPage();
        await page.goto(app.url);
        await page.locator('main[data-settings-ready="true"]').waitFor({ timeout: 20_000 });
        await harness.waitUntil(
            async () => {
                if ((await page.locator('[data-view="settings"]').count()) > 0) return true;
                await page.keyboard.press("Control+Comma");
                return undefined;
            },
            { timeoutMs: 20_000, intervalMs: 500, what: "the settings panel" },
        );
        // The first showing of each page loads its module and builds it; shown for information.
        const first = [];
        for (const id of PAGES) first.push(`${id} ${(await switchTo(page, id, false)).toFixed(1)}`);
        for (const id of EMPTY) await switchTo(page, id, true);
        const pages = [];
        const anchors = [];
        const byPage = Object.fromEntries(PAGES.map((id) => [id, []]));
        for (let i = 0; i < SAMPLES; i++) {
            const id = PAGES[i % PAGES.length];
            const time = await switchTo(page, id, false);
            pages.push(time);
            byPage[id].push(time);
            anchors.push(await switchTo(page, EMPTY[i % EMPTY.length], true));
        }
        const perPage = Object.entries(byPage).map(([id, times]) => `${id} ${median(times).toFixed(1)}`).join(", ");
        return { pages: median(pages), anchor: median(anchors), worst: Math.max(...pages), perPage, first: first.join(", ") };
    } finally {
        await browser.close();
        await app.stop();
    }
}

const results = [];
for (let run = 0; run < RUNS; run++) {
    const result = await oneRun();
    results.push(result);
    console.log(
        `run ${run + 1}: settings page switch ${result.pages.toFixed(1)} ms (worst ${result.worst.toFixed(1)}), empty page (anchor) ${result.anchor.toFixed(1)} ms, ratio ${(result.pages / result.anchor).toFixed(2)}  [load ${os.loadavg()[0].toFixed(1)}]\n  per page (ms): ${result.perPage}\n  first showing (ms, with its module's load): ${result.first}`,
    );
}
const pages = median(results.map((result) => result.pages));
const anchor = median(results.map((result) => result.anchor));
console.log(`settings page switch ${pages.toFixed(1)} ms, empty page switch (anchor) ${anchor.toFixed(1)} ms, ratio ${(pages / anchor).toFixed(2)} (aim: at most 2)`);

#!/usr/bin/env node
// What the pixel pet costs the main window: a headless Mivora's project window in headless
// Chromium, its renderer's CPU time (the DevTools "TaskDuration" metric) over a stretch of
// `--seconds` with the pet off (the anchor) and walking, then walking while the page is hidden; and
// the length of each animation-frame callback while the pet walks beside an empty animation-frame
// callback timed the same way with the pet off (p50/p99).
//
//   node bench/pixel_pet.mjs [--seconds 20] [--runs 3]
//
// MIVORA_EXECUTABLE (default build/mivora) and MIVORA_CHROMIUM pick the programs.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.MIVORA_EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const harness = await import(new URL(`file://${path.join(repo, "web", "e2e", "harness.mjs")}`).href);

const { values: options } = parseArgs({ options: { seconds: { type: "string", default: "20" }, runs: { type: "string", default: "3" } } });
const SECONDS = Math.max(1, Number(options.seconds) || 20);
const RUNS = Math.max(1, Number(options.runs) || 3);

// Times every animation-frame callback of the page (the pet's loop is the only one of an idle
// window); `__petBench.empty(on)` runs an empty callback loop of its own, timed the same way.
const INIT = `(() => {
    const raf = window.requestAnimationFrame.bind(window);
    const lengths = [];
    window.__petBench = { lengths, emptyOn: false };
    window.requestAnimationFrame = (callback) => raf((t) => {
        const start = performance.now();
        try { callback(t); } finally { lengths.push(performance.now() - start); }
    });
    const empty = () => { if (window.__petBench.emptyOn) window.requestAnimationFrame(empty); };
    window.__petBench.empty = (on) => { window.__petBench.emptyOn = on; if (on) window.requestAnimationFrame(empty); };
})();`;

function percentile(values, p) {
    if (values.length === 0) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const median = (values) => percentile(values, 50);

async function taskSeconds(cdp) {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((metric) => metric.name === "TaskDuration").value;
}

async function stretch(page, cdp, ms) {
    await page.evaluate(() => (window.__petBench.lengths.length = 0));
    const before = await taskSeconds(cdp);
    await new Promise((resolve) => setTimeout(resolve, ms));
    const cpu = (await taskSeconds(cdp)) - before;
    const lengths = await page.evaluate(() => [...window.__petBench.lengths]);
    return { cpu, lengths };
}

const results = { off: [], empty: [], on: [], hidden: [], emptyP50: [], emptyP99: [], petP50: [], petP99: [] };
for (let run = 0; run < RUNS; run += 1) {
    const app = await harness.startMivora();
    const browser = await harness.launchBrowser();
    try {
        await browser.context.addInitScript(INIT);
        const { page } = await harness.openNewProject(app, browser);
        await page.bringToFront();
        const cdp = await browser.context.newCDPSession(page);
        await cdp.send("Performance.enable");
        await new Promise((resolve) => setTimeout(resolve, 3_000));
        const ms = SECONDS * 1000;

        const idle = await stretch(page, cdp, ms);
        await page.evaluate(() => window.__petBench.empty(true));
        const off = await stretch(page, cdp, Math.min(ms, 10_000));
        await page.evaluate(() => window.__petBench.empty(false));
        await page.locator('[data-status-pixel-pet="off"]').click();
        await page.locator("[data-pixel-pet-canvas]").waitFor({ timeout: 60_000 });
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        const on = await stretch(page, cdp, ms);
        // Another tab in front: the window is hidden and unfocused, and the pet's loop stops.
        const other = await browser.newPage();
        await other.bringToFront();
        const hidden = await stretch(page, cdp, ms);
        hidden.focus = await page.evaluate(() => document.hasFocus());

        results.off.push(idle.cpu);
        results.empty.push((off.cpu * ms) / Math.min(ms, 10_000));
        results.on.push(on.cpu);
        results.hidden.push(hidden.cpu);
        results.emptyP50.push(percentile(off.lengths, 50));
        results.emptyP99.push(percentile(off.lengths, 99));
        results.petP50.push(percentile(on.lengths, 50));
        results.petP99.push(percentile(on.lengths, 99));
        console.log(
            `run ${run + 1}: cpu off ${idle.cpu.toFixed(3)} s, empty frame loop ${((off.cpu * ms) / Math.min(ms, 10_000)).toFixed(3)} s, walking ${on.cpu.toFixed(3)} s, unfocused ${hidden.cpu.toFixed(3)} s (${hidden.lengths.length} frames, focus ${hidden.focus}); ` +
                `frame callback p50/p99 empty ${percentile(off.lengths, 50).toFixed(3)}/${percentile(off.lengths, 99).toFixed(3)} ms, ` +
                `pet ${percentile(on.lengths, 50).toFixed(3)}/${percentile(on.lengths, 99).toFixed(3)} ms (${on.lengths.length} frames)`,
        );
    } finally {
        await browser.close();
        await app.stop();
    }
}
const off = median(results.off);
console.log(`\nmedian over ${RUNS} runs of ${SECONDS} s:`);
console.log(`  renderer CPU: off ${off.toFixed(3)} s, an empty frame loop ${median(results.empty).toFixed(3)} s, walking ${median(results.on).toFixed(3)} s (${(median(results.on) / off).toFixed(2)}x off, ${(median(results.on) / median(results.empty)).toFixed(2)}x the empty loop), unfocused ${median(results.hidden).toFixed(3)} s (${(median(results.hidden) / off).toFixed(2)}x)`);
console.log(`  frame callback p99: empty ${median(results.emptyP99).toFixed(3)} ms, pet ${median(results.petP99).toFixed(3)} ms (+${(median(results.petP99) - median(results.emptyP99)).toFixed(3)} ms)`);

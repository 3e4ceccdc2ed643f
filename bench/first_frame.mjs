#!/usr/bin/env node
// Start to first page frame: a headless Mivora's launcher in headless Chromium, beside the bare
// xterm.js page of the comparison terminal (bench/peer) as the anchor, in the same run; then the
// time from opening a project in that launcher to the main window's first frame.
//
//   node bench/first_frame.mjs [--runs 7] [--verbose] [--frames-only] [--baseline OTHER_EXECUTABLE]
//
// What is timed, on the page's own clock (performance.now(), zero at navigation start):
// - Mivora: the first animation frame after the launcher's root (`[data-mode="launcher"]`) is in
//   the document: a mutation observer installed before any of the page's scripts notices the
//   element and asks for an animation frame; the frame's callback reads the clock.
// - peer: `window.__peerFirstFrame`, read the same way at the first animation frame after the
//   terminal opened.
// - choice: 2 s after that frame (a user's look at the launcher), from the click on the launcher's "open" button (the typed-path form) to the first
//   frame of the dialog that asks where to open the project;
// - open: from the click on its "open in this window" to the first animation frame after the
//   project's section (`[data-project-path]`) and its sidebar are in the document.
// Each run has a fresh browser profile (an empty cache) and, for Mivora, a freshly started
// headless executable with fresh data folders. Bytes are the sums of the page's resource entries:
// on the wire (encoded bodies, gzip where served so) and decoded.
//
// MIVORA_EXECUTABLE (default build/mivora) and MIVORA_CHROMIUM (default /usr/bin/chromium) pick
// the programs.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { startPeer } from "./peer/server.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.MIVORA_EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const harnessUrl = new URL(`file://${path.join(repo, "web", "e2e", "harness.mjs")}`);
const harness = await import(harnessUrl.href);

const { values: options } = parseArgs({
    options: {
        runs: { type: "string", default: "7" },
        verbose: { type: "boolean", default: false },
        // Only the first frames (no opening of a project): quicker runs, so more of them.
        "frames-only": { type: "boolean", default: false },
        // Another executable measured in the same runs (a build from before a change, say).
        baseline: { type: "string" },
    },
});
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 1);
// The harness reads its executable when it is loaded: a second copy of it, under another address,
// starts the baseline.
let baselineHarness = null;
if (options.baseline !== undefined) {
    const ours = process.env.MIVORA_EXECUTABLE;
    process.env.MIVORA_EXECUTABLE = path.resolve(options.baseline);
    baselineHarness = await import(`${harnessUrl.href}?baseline`);
    process.env.MIVORA_EXECUTABLE = ours;
}
const FRAME_TIMEOUT_MS = 30_000;
// How long the "user" looks at the launcher before typing a path and opening it.
const LOOK_MS = 2000;

// Runs in the page before its own scripts: notes the first frame after an element matching the
// selector appears (window.__benchFrames[selector] = {seen, frame}).
function watchForFrame(selector) {
    window.__benchFrames ??= {};
    const note = () => {
        if (window.__benchFrames[selector] !== undefined || document.querySelector(selector) === null) return false;
        const entry = { seen: performance.now(), frame: null, resources: 0 };
        window.__benchFrames[selector] = entry;
        requestAnimationFrame(() => {
            entry.frame = performance.now();
            entry.resources = performance.getEntriesByType("resource").length;
        });
        return true;
    };
    if (note()) return;
    const observer = new MutationObserver(() => {
        if (note()) observer.disconnect();
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true });
}

/** Clicks the element and starts watching for `next`; the page's clock at the click. */
function clickTimed(page, selector, next) {
    return page.evaluate(
        ([selector, next, watch]) => {
            new Function(`return (${watch})`)()(next);
            const at = performance.now();
            document.querySelector(selector).click();
            return at;
        },
        [selector, next, watchForFrame.toString()],
    );
}

async function frameOf(page, selector) {
    const handle = await page.waitForFunction((key) => window.__benchFrames?.[key]?.frame ?? false, selector, {
        timeout: FRAME_TIMEOUT_MS,
        polling: 20,
    });
    return handle.jsonValue();
}

/** The number of resources the page had fetched (or begun to) at that frame. */
function resourcesAtFrame(page, selector) {
    return page.evaluate((key) => window.__benchFrames[key].resources, selector);
}

/** What the page loaded (its first `count` resources, all when undefined): bytes on the wire and
 * decoded, and each resource for --verbose. */
function loadedBytes(page, count) {
    return page.evaluate((count) => {
        const entries = [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource").slice(0, count ?? undefined)];
        let encoded = 0;
        let decoded = 0;
        const resources = [];
        for (const entry of entries) {
            encoded += entry.encodedBodySize;
            decoded += entry.decodedBodySize;
            resources.push({
                name: new URL(entry.name).pathname,
                start: entry.startTime,
                end: entry.responseEnd,
                encoded: entry.encodedBodySize,
                decoded: entry.decodedBodySize,
            });
        }
        const paint = performance.getEntriesByName("first-contentful-paint")[0];
        return { encoded, decoded, resources, firstContentfulPaint: paint?.startTime ?? null };
    }, count ?? null);
}

async function peerRun(peer) {
    const browser = await harness.launchBrowser();
    try {
        const page = await browser.newPage();
        await page.goto(peer.url);
        const frame = await (await page.waitForFunction(() => window.__peerFirstFrame ?? false, null, { timeout: FRAME_TIMEOUT_MS, polling: 20 })).jsonValue();
        return { frame, ...(await loadedBytes(page)) };
    } finally {
        await browser.close();
    }
}

const LAUNCHER = '[data-mode="launcher"]';

async function mivoraRun(project, starter = harness) {
    const app = await starter.startMivora({ env: { SHELL: "/bin/bash" } });
    const browser = await harness.launchBrowser();
    try {
        const page = await browser.newPage();
        await page.addInitScript(watchForFrame, LAUNCHER);
        await page.goto(app.url);
        const frame = await frameOf(page, LAUNCHER);
        const loaded = await loadedBytes(page, await resourcesAtFrame(page, LAUNCHER));
        if (options["frames-only"]) return { frame, ...loaded, choice: NaN, open: NaN, openResources: [] };

        // Opening the project: the typed path, as a user does it, after a look at the launcher (the
        // page fetches what opening needs while idle); the window asks where to open it (the choice
        // dialog) and the answer is this window.
        await new Promise((resolve) => setTimeout(resolve, LOOK_MS));
        await page.locator('input[name="projectPath"]').fill(project);
        await page.locator('[data-action="open-project"]').waitFor();
        const CHOICE = '[data-dialog="project-open-choice"] [data-action="open-current-window"]';
        const shown = `[data-project-path="${project}"] .mivora-sidebar`;
        const clickedOpen = await clickTimed(page, '[data-action="open-project"]', CHOICE);
        const choiceShown = await frameOf(page, CHOICE);
        await page.locator(CHOICE).waitFor({ state: "visible" });
        const clickedChoice = await clickTimed(page, CHOICE, shown);
        const opened = await frameOf(page, shown);
        const afterOpen = await loadedBytes(page);
        const errors = page.errors.filter((text) => !text.startsWith("console:"));
        if (errors.length > 0) console.log(`page errors:\n${errors.join("\n")}`);
        return { frame, ...loaded, choice: choiceShown - clickedOpen, open: opened - clickedChoice, openResources: afterOpen.resources.slice(loaded.resources.length) };
    } finally {
        await browser.close();
        await app.stop();
    }
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const kB = (bytes) => `${(bytes / 1000).toFixed(0)} kB`;
const ms = (value) => `${value.toFixed(0)} ms`;

function printResources(label, resources) {
    console.log(`  ${label}:`);
    for (const r of resources) console.log(`    ${r.start.toFixed(0).padStart(5)}-${r.end.toFixed(0).padStart(5)} ms ${kB(r.encoded).padStart(7)} wire ${kB(r.decoded).padStart(7)} decoded  ${r.name}`);
}

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-first-frame-"));
    const project = path.join(scratch, "project");
    fs.mkdirSync(project, { mode: 0o700 });
    const peer = await startPeer({ cwd: project, shell: "/bin/bash" });
    const peerRuns = [];
    const mivoraRuns = [];
    const baselineRuns = [];
    const line = (label, m, p) =>
        `${label} launcher frame ${ms(m.frame)} (FCP ${ms(m.firstContentfulPaint ?? NaN)}, ${kB(m.encoded)} wire, ${kB(m.decoded)} decoded)` +
        ` | ratio to peer ${(m.frame / p.frame).toFixed(2)} | open: choice dialog ${ms(m.choice)}, main window frame ${ms(m.open)}`;
    try {
        // Interleaved, so that a change in the machine's load weighs on all alike.
        for (let run = 1; run <= RUNS; run++) {
            const p = await peerRun(peer);
            const m = await mivoraRun(project);
            const b = baselineHarness === null ? null : await mivoraRun(project, baselineHarness);
            peerRuns.push(p);
            mivoraRuns.push(m);
            if (b !== null) baselineRuns.push(b);
            console.log(`run ${run}: peer page frame ${ms(p.frame)} (${kB(p.decoded)}) | ${line("mivora", m, p)}` + (b === null ? "" : ` | ${line("baseline", b, p)}`));
            if (options.verbose) {
                printResources("mivora, to the launcher's frame", m.resources);
                printResources("mivora, after it, to the main window's frame", m.openResources);
                if (b !== null) printResources("baseline, to the launcher's frame", b.resources);
                if (run === 1) printResources("peer", p.resources);
            }
        }
    } finally {
        await peer.close();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
    const p = median(peerRuns.map((r) => r.frame));
    const summary = (label, runs) => {
        const m = median(runs.map((r) => r.frame));
        return (
            `${label} launcher frame ${ms(m)} (${kB(median(runs.map((r) => r.decoded)))} decoded, ${kB(median(runs.map((r) => r.encoded)))} wire)` +
            ` | ratio to peer ${(m / p).toFixed(2)} | open: choice dialog ${ms(median(runs.map((r) => r.choice)))}, main window frame ${ms(median(runs.map((r) => r.open)))}`
        );
    };
    console.log(`median of ${RUNS}: peer page frame ${ms(p)} (${kB(median(peerRuns.map((r) => r.decoded)))}) | ${summary("mivora", mivoraRuns)}`);
    if (baselineRuns.length > 0) console.log(`median of ${RUNS}: ${summary("baseline", baselineRuns)}`);
}

await main();

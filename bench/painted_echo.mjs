#!/usr/bin/env node
// Keystroke to painted echo in headless Chromium: a key pressed in the focused terminal, timed from
// the key event (its own timestamp) to the first frame that shows the echo, while the window is
// idle and while a second terminal beside it floods (`yes`). The same measurement on the peer page
// (bench/peer: node-pty streaming to a bare xterm.js page; two terminals on one page for the
// flood) runs in the same process, for the DOM renderer and for WebGL.
//
//   node bench/painted_echo.mjs [--samples 300] [--renderer dom,webgl] [--only mivora|peer]
//
// A frame "shows the echo" when, for the DOM renderer, a mutation of the terminal's rows (made in
// the renderer's animation frame callback) leaves a row ending in the typed character; for WebGL,
// when a read-back of the terminal's canvas right after an animation frame callback differs from
// the canvas before the key. Besides key to paint, each sample is split where the key's input frame
// leaves the page (key to input sent: the page's input path) and where the echo's WebSocket message
// arrives (input sent to arrival: the back end, the shell and the socket; arrival to paint: the
// page's own share).
//
// MIVORA_EXECUTABLE (default build/mivora) and MIVORA_CHROMIUM (default /usr/bin/chromium) pick
// the programs.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const webDir = path.join(repo, "web");
process.env.MIVORA_EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const harness = await import(path.join(webDir, "e2e", "harness.mjs"));
const { startPeer } = await import("./peer/server.mjs");
const { launchBenchBrowser, openMivoraPage, openMivoraTerminal, PROBE_SCRIPT, percentile, splitPane } = await import("./page_probe.mjs");

const { values: options } = parseArgs({
    options: {
        samples: { type: "string", default: "300" },
        renderer: { type: "string", default: "dom,webgl" },
        only: { type: "string", default: "" },
    },
});
const SAMPLES = Math.max(10, Number.parseInt(options.samples, 10) || 300);
const RENDERERS = options.renderer.split(",").filter((name) => name === "dom" || name === "webgl");
const SYSTEMS = options.only === "" ? ["mivora", "peer"] : [options.only];
// The typed keys: letters that a prompt ending in "$ " does not end with.
const KEYS = "abcdefghijklmnopqrstuvwxyz";
const VIEWPORT = { width: 1400, height: 800 };

function summary(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return { p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99), max: sorted[sorted.length - 1] };
}

function format({ p50, p99, max }) {
    return `p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms, max ${max.toFixed(1)} ms`;
}

/** Presses `samples` keys in the terminal whose screen element `selector` names; each key's
 * timings (ms) and their split. */
async function measure(page, selector, samples) {
    const results = [];
    for (let i = 0; i < samples; i++) {
        const key = KEYS[i % KEYS.length];
        await page.evaluate(([selector, key]) => window.__probe.arm(selector, key), [selector, key]);
        await page.keyboard.press(key);
        const sample = await page.evaluate(() => window.__probe.result(10_000));
        if (sample.error) throw new Error(`sample ${i}: ${sample.error}`);
        results.push(sample);
        // Rub the character out again (its echo is awaited, not counted) and leave a pause that
        // does not keep the keys in step with the frames.
        await page.evaluate((selector) => window.__probe.arm(selector, null), selector);
        await page.keyboard.press("Backspace");
        const rubbed = await page.evaluate(() => window.__probe.result(10_000));
        if (rubbed.error) throw new Error(`sample ${i} (backspace): ${rubbed.error}`);
        await new Promise((resolve) => setTimeout(resolve, 10 + Math.random() * 30));
    }
    return {
        paint: summary(results.map((s) => s.paintAt - s.keyAt)),
        sent: summary(results.filter((s) => s.sentAt > 0).map((s) => s.sentAt - s.keyAt)),
        back: summary(results.filter((s) => s.sentAt > 0 && s.arrivedAt > 0).map((s) => s.arrivedAt - s.sentAt)),
        page: summary(results.filter((s) => s.arrivedAt > 0).map((s) => s.paintAt - s.arrivedAt)),
        aheadMessages: summary(results.map((s) => s.aheadMessages)),
        aheadChars: summary(results.map((s) => s.aheadChars)),
    };
}

function report(label, figures) {
    console.log(`${label}: key to paint ${format(figures.paint)}`);
    const indent = " ".repeat(label.length + 2);
    console.log(`${indent}key to input sent ${format(figures.sent)}`);
    console.log(`${indent}input sent to echo's arrival ${format(figures.back)}`);
    console.log(`${indent}echo's arrival to paint ${format(figures.page)}`);
    const { aheadMessages: m, aheadChars: c } = figures;
    console.log(`${indent}messages the page read between the input and its echo: p50 ${m.p50}, p99 ${m.p99} (p50 ${Math.round(c.p50 / 1024)} KiB, p99 ${Math.round(c.p99 / 1024)} KiB)`);
}

async function mivoraRuns(browser, renderer, scratch) {
    const project = path.join(scratch, `project-${renderer}`);
    fs.mkdirSync(project, { mode: 0o700 });
    const app = await harness.startMivora({ args: [project], env: { SHELL: "/bin/bash" } });
    try {
        const page = await openMivoraPage(browser, app, project, renderer, VIEWPORT);
        const flooding = await openMivoraTerminal(harness, page);
        const typing = await openMivoraTerminal(harness, page, { click: () => splitPane(page, flooding) });
        await page.evaluate((id) => window.__probe.watchMivora(id), typing);
        const selector = harness.terminalSelector(typing);
        await page.locator(`${selector} textarea`).focus();
        const drawnBy = await page.evaluate((selector) => window.__probe.rendererOf(selector), selector);

        const idle = await measure(page, selector, SAMPLES);
        await harness.typeLine(page, flooding, "yes");
        await page.locator(`${selector} textarea`).focus();
        await harness.waitUntil(async () => ((await page.evaluate((id) => window.__probe.outputTail(id), flooding)).endsWith("y\r\n") ? true : undefined), {
            what: "the flood",
        });
        const flood = await measure(page, selector, SAMPLES);
        const floodDrawnBy = await page.evaluate((selector) => window.__probe.rendererOf(selector), harness.terminalSelector(flooding));
        await page.locator(`${harness.terminalSelector(flooding)} textarea`).focus();
        await page.keyboard.press("Control+C");
        await page.close();
        return { idle, flood, drawnBy: `typing pane ${drawnBy}, flooding pane ${floodDrawnBy}` };
    } finally {
        await app.stop();
    }
}

async function peerRuns(browser, renderer, scratch) {
    const peer = await startPeer({ shell: "/bin/bash", cwd: scratch, env: { ...process.env, HOME: scratch } });
    try {
        const page = await browser.newPage();
        await page.setViewportSize(VIEWPORT);
        await page.goto(`${peer.url}/?renderer=${renderer === "webgl" ? "webgl" : "dom"}&shell=/bin/bash`);
        await page.waitForFunction(() => window.__peer !== undefined, null, { timeout: 15_000 });
        // Two terminals side by side on the one page: the page's own and a second one for the flood.
        await page.evaluate(() => window.__probe.watchPeer());
        const selector = "#terminal";
        await page.waitForFunction(
            () => /[$#] *$/.test(window.__peer.term.buffer.active.getLine(window.__peer.term.buffer.active.cursorY)?.translateToString(true) ?? ""),
            null,
            { timeout: 15_000 },
        );
        await page.locator(`${selector} textarea`).focus();
        const drawnBy = await page.evaluate((selector) => window.__probe.rendererOf(selector), selector);
        const idle = await measure(page, selector, SAMPLES);
        await page.evaluate(([wsUrl, renderer]) => window.__probe.peerFlood(wsUrl, renderer), [peer.wsUrl, renderer]);
        await page.locator(`${selector} textarea`).focus();
        const flood = await measure(page, selector, SAMPLES);
        await page.close();
        return { idle, flood, drawnBy: `typing terminal ${drawnBy}` };
    } finally {
        await peer.close();
    }
}

async function main() {
    const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "mivora-painted-echo-")));
    const browser = await launchBenchBrowser(harness, { init: PROBE_SCRIPT });
    try {
        console.log(`load: ${os.loadavg().map((n) => n.toFixed(2)).join(" ")}; ${SAMPLES} keys per figure`);
        for (const renderer of RENDERERS) {
            for (const system of SYSTEMS) {
                const runs = system === "mivora" ? await mivoraRuns(browser, renderer, scratch) : await peerRuns(browser, renderer, scratch);
                console.log(`-- ${system}, ${renderer} renderer (${runs.drawnBy})`);
                report(`${system} ${renderer} idle`, runs.idle);
                report(`${system} ${renderer} beside a flood`, runs.flood);
            }
        }
        console.log(`load after: ${os.loadavg().map((n) => n.toFixed(2)).join(" ")}`);
    } finally {
        await browser.close();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
}

await main();

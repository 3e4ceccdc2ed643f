#!/usr/bin/env node
// Terminal throughput through the whole stack: `cat` of a large text file in a Mivora terminal tab
// (pseudo-terminal, output pump, bridge, the page's output path and xterm.js in headless Chromium),
// beside the peer (bench/peer: node-pty streaming to a bare xterm.js page, VS Code's flow control)
// doing the same `cat` of the same file in the same run, and beside xterm.js's own headless core
// parsing the very same bytes in this process, in the same chunks as they reached Mivora's page.
// Each is measured with the DOM renderer and with WebGL (SwiftShader in headless Chromium).
//
//   node bench/terminal_throughput.mjs [--size-mb 100] [--runs 1] [--renderer dom,webgl]
//
// A run's time goes from the Enter key of the command line to the frame after the emulator parsed
// the marker printed after the `cat` (Mivora: the marker's delivery acknowledged, which the page
// does once it is parsed; the peer: a write queued behind the marker called back). The peer's
// terminal gets Mivora's grid and scrollback. MIVORA_EXECUTABLE (default build/mivora) and
// MIVORA_CHROMIUM (default /usr/bin/chromium) pick the programs. Figures are decimal megabytes of
// the file per second.
import crypto from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const webDir = path.join(repo, "web");
process.env.MIVORA_EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const harness = await import(path.join(webDir, "e2e", "harness.mjs"));
const { Terminal: HeadlessTerminal } = createRequire(path.join(webDir, "package.json"))("@xterm/headless");
const { startPeer } = await import("./peer/server.mjs");
const { launchBenchBrowser, openMivoraPage, openMivoraTerminal, PROBE_SCRIPT } = await import("./page_probe.mjs");

const { values: options } = parseArgs({
    options: {
        "size-mb": { type: "string", default: "100" },
        runs: { type: "string", default: "1" },
        renderer: { type: "string", default: "dom,webgl" },
    },
});
const SIZE_BYTES = Math.round(Number(options["size-mb"]) * 1_000_000);
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 1);
const RENDERERS = options.renderer.split(",").filter((name) => name === "dom" || name === "webgl");
const LINE_CHARS = 76; // like base64(1)
// The in-flight window of the headless run: the back end's credit for unacknowledged output.
const HEADLESS_WINDOW_BYTES = 262_144;
const VIEWPORT = { width: 1280, height: 720 };

/** Base64 of random bytes in lines of 76 characters: printable text, no escape sequences. */
function writeTextFile(file, sizeBytes) {
    const fd = fs.openSync(file, "w", 0o600);
    try {
        const perLine = LINE_CHARS + 1;
        const linesPerBlock = 8192;
        let written = 0;
        while (written < sizeBytes) {
            const lines = Math.min(linesPerBlock, Math.ceil((sizeBytes - written) / perLine));
            const text = crypto.randomBytes(lines * 57).toString("base64"); // 57 bytes -> 76 characters
            let block = "";
            for (let i = 0; i < lines; i++) block += text.slice(i * LINE_CHARS, (i + 1) * LINE_CHARS) + "\n";
            // The last line is cut to size but still ends the file with a newline.
            if (written + block.length > sizeBytes) block = block.slice(0, sizeBytes - written - 1) + "\n";
            fs.writeSync(fd, block);
            written += block.length;
        }
    } finally {
        fs.closeSync(fd);
    }
}

function mbPerSecond(bytes, ms) {
    return bytes / 1_000_000 / (ms / 1000);
}

function marker(run) {
    // The marker's digits only appear once the shell has evaluated it, never in the echoed line.
    return { command: `cat-done-${run}-$((6*7))`, printed: `cat-done-${run}-42` };
}

/** One `cat` in Mivora's page; the elapsed time and the sizes of the output deliveries it got. */
async function mivoraRun(page, sessionId, file, run) {
    await harness.typeLine(page, sessionId, "clear");
    await new Promise((resolve) => setTimeout(resolve, 300));
    // The page's deliveries for this session, counted (not acknowledged: the view does that).
    await page.evaluate((id) => {
        window.__benchChunks = [];
        window.__benchStop?.();
        window.__benchStop = window.__MIVORA_BRIDGE__.onWebMessage((message) => {
            if (message?.channel !== "mivora-pty" || message.event !== "pty-output") return;
            if (message.payload?.session_id !== id) return;
            window.__benchChunks.push(message.payload.data.length);
        });
    }, sessionId);
    const { command, printed } = marker(run);
    const done = page.evaluate(([id, source]) => window.__probe.mivoraMarker(id, source), [sessionId, `${printed}\r`]);
    await harness.typeLine(page, sessionId, `cat '${file}'; echo ${command}`);
    const elapsedMs = await done;
    const chunks = await page.evaluate(() => {
        window.__benchStop?.();
        return window.__benchChunks;
    });
    return { elapsedMs, chunks };
}

/** One `cat` on the peer's page. */
async function peerRun(page, file, run) {
    await page.locator("#terminal textarea").focus();
    await page.keyboard.type("clear");
    await page.keyboard.press("Enter");
    await new Promise((resolve) => setTimeout(resolve, 300));
    const { command, printed } = marker(run);
    const done = page.evaluate((source) => window.__probe.peerMarker(source), `${printed}\r`);
    await page.keyboard.type(`cat '${file}'; echo ${command}`);
    await page.keyboard.press("Enter");
    return { elapsedMs: await done };
}

/** The same bytes the page parsed (LF as the terminal's CR LF), written into xterm's headless core. */
async function headlessRun(text, chunks, { cols, rows, scrollback }) {
    const terminal = new HeadlessTerminal({ cols, rows, scrollback, allowProposedApi: true });
    const pieces = [];
    let offset = 0;
    for (const length of chunks) {
        pieces.push(text.slice(offset, offset + length));
        offset += length;
    }
    if (offset < text.length) pieces.push(text.slice(offset));

    const started = performance.now();
    await new Promise((resolve) => {
        let next = 0;
        let inFlight = 0;
        const pump = () => {
            while (next < pieces.length && inFlight < HEADLESS_WINDOW_BYTES) {
                const piece = pieces[next++];
                inFlight += piece.length;
                terminal.write(piece, () => {
                    inFlight -= piece.length;
                    if (next === pieces.length && inFlight === 0) resolve();
                    else pump();
                });
            }
        };
        pump();
    });
    const elapsedMs = performance.now() - started;
    terminal.dispose();
    return { elapsedMs };
}

async function mivoraSession(browser, project, renderer) {
    const app = await harness.startMivora({ args: [project], env: { SHELL: "/bin/bash" } });
    const page = await openMivoraPage(browser, app, project, renderer, VIEWPORT);
    const sessionId = await openMivoraTerminal(harness, page);
    const drawnBy = await page.evaluate((selector) => window.__probe.rendererOf(selector), harness.terminalSelector(sessionId));
    const size = await harness.invokeInPage(page, "pty_get_size", { sessionId });
    if (!size.ok || size.value === null) throw new Error(`no terminal size: ${JSON.stringify(size)}`);
    const settings = await harness.invokeInPage(page, "get_persistent_settings", {});
    const scrollback = (settings.ok && Number.isInteger(settings.value?.terminalScrollback) && settings.value.terminalScrollback) || 5000;
    return {
        page,
        sessionId,
        drawnBy,
        grid: { cols: size.value.cols, rows: size.value.rows, scrollback },
        async close() {
            const errors = page.errors.filter((text) => !text.startsWith("console:"));
            if (errors.length > 0) console.log(`page errors:\n${errors.join("\n")}`);
            await page.close();
            await app.stop();
        },
    };
}

async function peerSession(browser, peer, renderer, grid) {
    const page = await browser.newPage();
    await page.setViewportSize(VIEWPORT);
    await page.goto(`${peer.url}/?renderer=${renderer}&shell=/bin/bash`);
    await page.waitForFunction(() => window.__peer !== undefined, null, { timeout: 15_000 });
    await page.evaluate(({ cols, rows, scrollback }) => {
        window.__peer.term.options.scrollback = scrollback;
        window.__peer.term.resize(cols, rows);
        window.__peer.socket.send(JSON.stringify({ type: "resize", cols, rows }));
    }, grid);
    const drawnBy = await page.evaluate(() => window.__probe.rendererOf("#terminal"));
    return { page, drawnBy };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor((sorted.length - 1) / 2)];
}

async function main() {
    const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "mivora-throughput-")));
    let browser;
    let peer;
    try {
        const project = path.join(scratch, "project");
        fs.mkdirSync(project, { mode: 0o700 });
        const file = path.join(project, "payload.txt");
        writeTextFile(file, SIZE_BYTES);
        const text = fs.readFileSync(file, "latin1").replace(/\n/g, "\r\n");

        browser = await launchBenchBrowser(harness, { init: PROBE_SCRIPT });
        peer = await startPeer({ shell: "/bin/bash", cwd: project, env: { ...process.env, HOME: scratch } });
        console.log(`load: ${os.loadavg().map((n) => n.toFixed(2)).join(" ")}; file: ${(SIZE_BYTES / 1_000_000).toFixed(1)} MB of base64 text in lines of ${LINE_CHARS}`);
        const medians = [];
        for (const renderer of RENDERERS) {
            const mivora = await mivoraSession(browser, project, renderer);
            const peerPage = await peerSession(browser, peer, renderer, mivora.grid);
            const { grid } = mivora;
            console.log(`-- ${renderer} renderer (mivora ${mivora.drawnBy}, peer ${peerPage.drawnBy}); terminal ${grid.cols}x${grid.rows}, scrollback ${grid.scrollback}`);
            const rates = { mivora: [], peer: [], headless: [] };
            try {
                for (let run = 1; run <= RUNS; run++) {
                    // The page measured is the one in front: a background tab's timers are throttled.
                    await mivora.page.bringToFront();
                    const inPage = await mivoraRun(mivora.page, mivora.sessionId, file, run);
                    await peerPage.page.bringToFront();
                    const onPeer = await peerRun(peerPage.page, file, run);
                    const headless = await headlessRun(text, inPage.chunks, grid);
                    const rate = { mivora: mbPerSecond(SIZE_BYTES, inPage.elapsedMs), peer: mbPerSecond(SIZE_BYTES, onPeer.elapsedMs), headless: mbPerSecond(SIZE_BYTES, headless.elapsedMs) };
                    for (const key of Object.keys(rates)) rates[key].push(rate[key]);
                    const meanChunk = inPage.chunks.length === 0 ? 0 : inPage.chunks.reduce((a, b) => a + b, 0) / inPage.chunks.length;
                    console.log(
                        `run ${run}: mivora ${rate.mivora.toFixed(1)} MB/s (${(inPage.elapsedMs / 1000).toFixed(2)} s, ${inPage.chunks.length} deliveries, mean ${Math.round(meanChunk)} chars)` +
                            ` | peer ${rate.peer.toFixed(1)} MB/s (${(onPeer.elapsedMs / 1000).toFixed(2)} s)` +
                            ` | xterm headless core ${rate.headless.toFixed(1)} MB/s` +
                            ` | mivora/peer ${(rate.mivora / rate.peer).toFixed(2)}, mivora/core ${(rate.mivora / rate.headless).toFixed(2)}`,
                    );
                }
            } finally {
                await peerPage.page.close();
                await mivora.close();
            }
            medians.push({ renderer, mivora: median(rates.mivora), peer: median(rates.peer), headless: median(rates.headless) });
        }
        for (const m of medians) {
            console.log(
                `median ${m.renderer}: mivora ${m.mivora.toFixed(1)} MB/s, peer ${m.peer.toFixed(1)} MB/s, headless core ${m.headless.toFixed(1)} MB/s;` +
                    ` mivora/peer ${(m.mivora / m.peer).toFixed(2)}, mivora/core ${(m.mivora / m.headless).toFixed(2)}`,
            );
        }
        console.log(`load after: ${os.loadavg().map((n) => n.toFixed(2)).join(" ")}`);
    } finally {
        await browser?.close();
        await peer?.close();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
}

await main();

#!/usr/bin/env node
// Terminal throughput through the whole stack: `cat` of a large text file in a Mivora terminal tab
// (pseudo-terminal, output pump, bridge, the page's output bridge and xterm.js in headless
// Chromium), beside xterm.js's own headless core parsing the very same bytes in this process, in
// the same chunks as they reached the page.
//
//   node bench/terminal_throughput.mjs [--size-mb 100] [--runs 1]
//
// MIVORA_EXECUTABLE (default build/mivora) and MIVORA_CHROMIUM (default /usr/bin/chromium) pick
// the programs. Figures are decimal megabytes of the file per second.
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

const { values: options } = parseArgs({
    options: {
        "size-mb": { type: "string", default: "100" },
        runs: { type: "string", default: "1" },
    },
});
const SIZE_BYTES = Math.round(Number(options["size-mb"]) * 1_000_000);
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 1);
const LINE_CHARS = 76; // like base64(1)
// The in-flight window of the headless run: the back end's credit for unacknowledged output.
const HEADLESS_WINDOW_BYTES = 262_144;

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

/** One `cat` in the page; the elapsed time and the sizes of the output deliveries the page got. */
async function pageRun(page, sessionId, file, run) {
    await harness.typeLine(page, sessionId, "clear");
    await harness.waitUntil(async () => ((await harness.terminalRows(page, sessionId)).filter((row) => row.trim() !== "").length <= 1 ? true : undefined), {
        what: "a cleared screen",
    });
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
    // The marker's digits only appear once the shell has evaluated it, never in the echoed line.
    const marker = `cat-done-${run}-$((6*7))`;
    const started = performance.now();
    await harness.typeLine(page, sessionId, `cat '${file}'; echo ${marker}`);
    await harness.waitForRow(page, sessionId, new RegExp(`^cat-done-${run}-42$`), { timeoutMs: 600_000, polling: 20 });
    const elapsedMs = performance.now() - started;
    const chunks = await page.evaluate(() => {
        window.__benchStop?.();
        return window.__benchChunks;
    });
    return { elapsedMs, chunks };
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

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-throughput-"));
    let app;
    let browser;
    try {
        const project = path.join(scratch, "project");
        fs.mkdirSync(project, { mode: 0o700 });
        const file = path.join(project, "payload.txt");
        writeTextFile(file, SIZE_BYTES);

        app = await harness.startMivora({ args: [project], env: { SHELL: "/bin/bash" } });
        browser = await harness.launchBrowser();
        const page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(`[data-project-path="${project}"]`).waitFor({ timeout: 15_000 });
        const sessionId = await harness.openNewTerminal(page);

        const size = await harness.invokeInPage(page, "pty_get_size", { sessionId });
        if (!size.ok || size.value === null) throw new Error(`no terminal size: ${JSON.stringify(size)}`);
        const settings = await harness.invokeInPage(page, "get_persistent_settings", {});
        const scrollback = (settings.ok && Number.isInteger(settings.value?.terminalScrollback) && settings.value.terminalScrollback) || 5000;
        const grid = { cols: size.value.cols, rows: size.value.rows, scrollback };

        const text = fs.readFileSync(file, "latin1").replace(/\n/g, "\r\n");
        console.log(`file: ${(SIZE_BYTES / 1_000_000).toFixed(1)} MB of base64 text in lines of ${LINE_CHARS}; terminal ${grid.cols}x${grid.rows}, scrollback ${grid.scrollback}`);
        for (let run = 1; run <= RUNS; run++) {
            const inPage = await pageRun(page, sessionId, file, run);
            const headless = await headlessRun(text, inPage.chunks, grid);
            const pageRate = mbPerSecond(SIZE_BYTES, inPage.elapsedMs);
            const headlessRate = mbPerSecond(SIZE_BYTES, headless.elapsedMs);
            const meanChunk = inPage.chunks.length === 0 ? 0 : inPage.chunks.reduce((a, b) => a + b, 0) / inPage.chunks.length;
            console.log(
                `run ${run}: mivora terminal ${pageRate.toFixed(1)} MB/s (${(inPage.elapsedMs / 1000).toFixed(2)} s, ${inPage.chunks.length} deliveries, mean ${Math.round(meanChunk)} chars)` +
                    ` | xterm headless core ${headlessRate.toFixed(1)} MB/s (${(headless.elapsedMs / 1000).toFixed(2)} s)` +
                    ` | ratio ${(pageRate / headlessRate).toFixed(2)}`,
            );
        }
        const errors = page.errors.filter((text) => !text.startsWith("console:"));
        if (errors.length > 0) console.log(`page errors:\n${errors.join("\n")}`);
    } finally {
        await browser?.close();
        if (app) await app.stop();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
}

await main();

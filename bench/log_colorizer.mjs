// The runner's log colouriser on 100 MB of log lines, beside the same lines written uncoloured.
//
// Both sides write the same lines, in the same 64 KiB pieces a terminal delivery brings, into a
// fresh xterm.js headless core (120 x 30, 5,000 lines of scrollback), one piece after the other
// as the window's output credit allows (the next piece once the core has parsed the last), and
// are timed until the core has parsed the last piece. The colouriser side hands each piece to
// `ColorizingOutput` (the runner terminal's own stage, compiled on the fly from the web
// interface's module), which writes what it emits into the core, so it pays for the line cutting,
// the escape-state reading, the matching and the extra colour codes the core then parses. The runs interleave the two sides; the figure is the colouriser's throughput over the
// anchor's (aim: at least 0.8). The colouriser alone (no core) is printed beside them.
//
// Run `node bench/log_colorizer.mjs [--size-mb 100] [--runs 3]` (no build needed).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const webDir = path.join(repo, "web");
const require = createRequire(path.join(webDir, "package.json"));
const { Terminal } = require("@xterm/headless");
const ts = require("typescript");

const { values } = parseArgs({ options: { "size-mb": { type: "string", default: "100" }, runs: { type: "string", default: "3" } } });
const sizeBytes = Number(values["size-mb"]) * 1024 * 1024;
const runs = Number(values.runs);
const PIECE = 64 * 1024;

// The module as the page has it, compiled to plain JavaScript.
async function loadColorizer() {
    const source = fs.readFileSync(path.join(webDir, "src/features/quick-commands/logColorizer.ts"), "utf8");
    const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, isolatedModules: true } });
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "mivora-colorizer-")), "logColorizer.mjs");
    fs.writeFileSync(file, outputText);
    return import(pathToFileURL(file).href);
}

// A mix of what runner terminals show: levelled application logs, stack traces, SQL logs, mapper
// housekeeping, build output that is coloured already and plain lines.
function logLines(bytes) {
    const samples = [
        (i) => `2026-03-04 10:11:${String(i % 60).padStart(2, "0")}.${String(i % 1000).padStart(3, "0")} [main-${i % 8}] INFO  c.e.app.Service - handled request ${i} in ${i % 97} ms`,
        (i) => `2026-03-04T10:11:12.345+01:00 [pool-2-thread-${i % 4}] WARN  o.h.engine.jdbc - slow statement #${i}`,
        (i) => `12-Mar-2026 08:00:00.${i % 1000} SEVERE [http-nio-8080-exec-${i % 10}] org.apache.catalina.core - request ${i} failed`,
        (i) => `java.lang.IllegalStateException: state ${i} is not allowed here`,
        (i) => `    at com.example.app.Handler.handle(Handler.java:${i % 500})`,
        (i) => `    Caused by: java.io.IOException: connection reset ${i}`,
        (i) => `==>  Preparing: SELECT id, name FROM users WHERE id = ? AND tenant = ${i % 16}`,
        (i) => `==> Parameters: ${i}(Long), tenant(String)`,
        (i) => `<==      Total: ${i % 50}`,
        (i) => `Creating a new SqlSession ${i}`,
        (i) => `JDBC Connection [HikariProxyConnection@${i}] will not be managed by Spring`,
        (i) => `\u001b[32m✓\u001b[39m test ${i} passed \u001b[90m(${i % 40} ms)\u001b[39m`,
        (i) => `compiling module ${i} of 100000: src/feature_${i % 300}/file_${i}.ts`,
        (i) => `DEBUG cache hit for key user:${i}`,
        (i) => `[ERROR] build step ${i} failed: exit code ${i % 3}`,
    ];
    const parts = [];
    let size = 0;
    for (let i = 0; size < bytes; i++) {
        const line = samples[i % samples.length](i) + (i % 5 === 0 ? "\r\n" : "\n");
        parts.push(line);
        size += line.length;
    }
    const text = parts.join("");
    const pieces = [];
    for (let at = 0; at < text.length; at += PIECE) pieces.push(text.slice(at, at + PIECE));
    return { pieces, bytes: Buffer.byteLength(text) };
}

function freshTerminal() {
    return new Terminal({ cols: 120, rows: 30, scrollback: 5000, allowProposedApi: true });
}

/** Writes every piece through `write` and resolves when the core has parsed the last one. */
function timed(pieces, into) {
    const term = freshTerminal();
    const start = performance.now();
    return new Promise((resolve) => {
        into(term, pieces, () => {
            const ms = performance.now() - start;
            term.dispose();
            resolve(ms);
        });
    });
}

/** Feeds the pieces one after the other through `write(piece, parsed)`. */
function feed(pieces, write, done) {
    let next = 0;
    const step = () => {
        if (next === pieces.length) done();
        else write(pieces[next++], step);
    };
    step();
}

const plainInto = (term, pieces, done) => feed(pieces, (piece, parsed) => term.write(piece, parsed), done);

const neverTimers = { set: () => null, clear: () => undefined };

function colouredInto(ColorizingOutput) {
    return (term, pieces, done) => {
        const stage = new ColorizingOutput((text, parsed) => term.write(text, parsed), neverTimers);
        feed(pieces, (piece, parsed) => stage.write(piece, parsed), () => {
            stage.flush();
            term.write("", done);
        });
    };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const { ColorizingOutput, RunnerLogColorizer } = await loadColorizer();
const { pieces, bytes } = logLines(sizeBytes);
const mb = bytes / (1024 * 1024);
console.log(`${mb.toFixed(1)} MB of log lines in ${pieces.length} pieces; load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);

// One short pass of each side first, so that neither pays for the compiler's warm-up.
await timed(pieces.slice(0, 64), plainInto);
await timed(pieces.slice(0, 64), colouredInto(ColorizingOutput));

const anchor = [];
const coloured = [];
const alone = [];
// The core fed text coloured beforehand: what the colour codes alone cost the core, so that the
// colouriser's own share of the gap can be told apart.
const precoloured = [];
for (let run = 0; run < runs; run++) {
    const plainMs = await timed(pieces, plainInto);
    const colouredMs = await timed(pieces, colouredInto(ColorizingOutput));
    let emitted = 0;
    const output = [];
    const start = performance.now();
    const colorizer = new RunnerLogColorizer(() => undefined, neverTimers, (parts) => {
        for (const part of parts) {
            emitted += part.length;
            output.push(part);
        }
    });
    for (const piece of pieces) colorizer.write(piece);
    colorizer.flush();
    const aloneMs = performance.now() - start;
    // In pieces of the input's size, so that only the text differs from the anchor's.
    const rejoined = [];
    let current = "";
    for (const part of output) {
        current += part;
        if (current.length >= PIECE) {
            rejoined.push(current);
            current = "";
        }
    }
    if (current !== "") rejoined.push(current);
    const precolouredMs = await timed(rejoined, plainInto);
    anchor.push(mb / (plainMs / 1000));
    coloured.push(mb / (colouredMs / 1000));
    alone.push(mb / (aloneMs / 1000));
    precoloured.push(mb / (precolouredMs / 1000));
    console.log(
        `run ${run + 1}: core uncoloured ${anchor.at(-1).toFixed(1)} MB/s, colouriser + core ${coloured.at(-1).toFixed(1)} MB/s (ratio ${(coloured.at(-1) / anchor.at(-1)).toFixed(3)}), colouriser alone ${alone.at(-1).toFixed(1)} MB/s, core on text coloured beforehand ${precoloured.at(-1).toFixed(1)} MB/s (+${(((emitted - pieces.reduce((n, p) => n + p.length, 0)) / bytes) * 100).toFixed(1)} % text)`,
    );
}
console.log(
    `median: core uncoloured ${median(anchor).toFixed(1)} MB/s, colouriser + core ${median(coloured).toFixed(1)} MB/s, ratio ${(median(coloured) / median(anchor)).toFixed(3)}; colouriser alone ${median(alone).toFixed(1)} MB/s; core on text coloured beforehand ${median(precoloured).toFixed(1)} MB/s (ratio ${(median(precoloured) / median(anchor)).toFixed(3)}); load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`,
);

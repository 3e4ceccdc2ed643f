#!/usr/bin/env node
// Keystroke to echo over the bridge: a client that speaks a headless Mivora's bridge directly (as
// the page does: "pty_input" calls, "pty-output" web messages, each delivery acknowledged) sends
// one character to a terminal running `cat` in raw mode and times until the character comes back.
// Measured idle and beside a flood (a second terminal of the same window running `yes`, its
// deliveries acknowledged too). Beside it, in the same run, the same measurement against the
// comparison terminal in bench/peer/ (node-pty streaming to a WebSocket client), idle and beside a
// flood on a second connection.
//
//   node bench/echo_latency.mjs [--samples 300] [--runs 3] [--gap-ms 10]
//
// MIVORA_EXECUTABLE (default build/mivora) picks the program. Figures are milliseconds from the
// call leaving the client to the echo arriving in it; each run gives p50 and p99 per case, and the
// closing lines give the median of the runs and the ratios Mivora / peer.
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
const { startPeer } = await import("./peer/server.mjs");
const WebSocket = createRequire(path.join(webDir, "package.json"))("ws");

const { values: options } = parseArgs({
    options: {
        samples: { type: "string", default: "300" },
        runs: { type: "string", default: "3" },
        "gap-ms": { type: "string", default: "10" },
    },
});
const SAMPLES = Math.max(10, Number.parseInt(options.samples, 10) || 300);
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 3);
// A keystroke every GAP_MS on average (uniform between half and one and a half of it), like fast
// typing or key repeat; never back to back.
const GAP_MS = Math.max(1, Number(options["gap-ms"]) || 10);
const ECHO_TIMEOUT_MS = 5_000;
const QUIET_MS = 300;
const FLOOD_RAMP_MS = 500;
// Both terminals run the same programs: /bin/sh, then `cat` with the terminal in raw mode, so that
// every character is echoed by a program's read and write, one at a time.
const SHELL = "/bin/sh";
const RAW_CAT = "stty raw -echo; exec cat\r";
const FLOOD = "exec yes\r";
const LETTERS = "abcdefghijklmnopqrstuvwxyz";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const gap = () => sleep(GAP_MS * (0.5 + Math.random()));

function percentile(sorted, p) {
    if (sorted.length === 0) return NaN;
    return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** Output of one terminal as it arrives: waits for a text to turn up after a mark. */
class OutputLog {
    constructor() {
        this.text = "";
        this.lastAt = performance.now();
        this.waiters = [];
    }
    push(data) {
        this.text += data;
        this.lastAt = performance.now();
        if (this.text.length > 1 << 20) this.text = this.text.slice(-4096);
        for (const waiter of [...this.waiters]) waiter();
    }
    /** Resolves with the arrival time once `needle` shows up in output that came after now. */
    next(needle) {
        const from = this.text.length;
        return new Promise((resolve, reject) => {
            const check = () => {
                if (this.text.length < from || this.text.indexOf(needle, from) < 0) return;
                this.waiters.splice(this.waiters.indexOf(check), 1);
                clearTimeout(timer);
                resolve(performance.now());
            };
            const timer = setTimeout(() => {
                this.waiters.splice(this.waiters.indexOf(check), 1);
                reject(new Error(`no echo of ${JSON.stringify(needle)} within ${ECHO_TIMEOUT_MS} ms`));
            }, ECHO_TIMEOUT_MS);
            this.waiters.push(check);
        });
    }
    async quiet(ms = QUIET_MS) {
        while (performance.now() - this.lastAt < ms) await sleep(ms / 4);
    }
}

/** One window's bridge socket, as the page uses it. */
class BridgeClient {
    static connect(port, credential) {
        return new Promise((resolve, reject) => {
            const socket = new WebSocket(`ws://127.0.0.1:${port}/bridge?w=${credential}`, { origin: `http://127.0.0.1:${port}` });
            socket.once("error", reject);
            socket.once("open", () => resolve(new BridgeClient(socket)));
        });
    }
    constructor(socket) {
        this.socket = socket;
        this.nextId = 1;
        this.pending = new Map();
        this.logs = new Map();
        this.subscriptionId = `bench-${process.pid}`;
        this.deliveries = 0;
        socket.on("message", (data, isBinary) => {
            if (isBinary) return;
            const frame = JSON.parse(data.toString("utf8"));
            if (frame.t === "result") {
                const call = this.pending.get(frame.id);
                this.pending.delete(frame.id);
                if (call) frame.ok ? call.resolve(frame.value) : call.reject(new Error(`${call.cmd}: ${JSON.stringify(frame.error)}`));
            } else if (frame.t === "message" && frame.payload?.channel === "mivora-pty" && frame.payload.event === "pty-output") {
                const payload = frame.payload.payload;
                // Acknowledged on arrival, as the terminal view does once it has parsed a delivery.
                this.send("pty_output_ack", { subscriptionId: payload.subscription_id, deliveryId: payload.delivery_id });
                this.deliveries++;
                this.logs.get(payload.session_id)?.push(payload.data);
            }
        });
    }
    send(cmd, args) {
        const id = this.nextId++;
        this.socket.send(JSON.stringify({ t: "invoke", id, cmd, args }));
        return id;
    }
    invoke(cmd, args) {
        return new Promise((resolve, reject) => {
            const id = this.send(cmd, args);
            this.pending.set(id, { cmd, resolve, reject });
        });
    }
    async spawn(sessionId, project) {
        const log = new OutputLog();
        this.logs.set(sessionId, log);
        await this.invoke("spawn_pty", { sessionId, path: project, agentId: "cmd", shellType: "cmd", startupCommand: "" });
        return log;
    }
    /** Sends `data` to the terminal without waiting for the call's answer (the page does not either). */
    input(sessionId, data) {
        const id = this.send("pty_input", { sessionId, data });
        this.pending.set(id, { cmd: "pty_input", resolve() {}, reject(error) { console.error(error.message); } });
    }
    close() {
        this.socket.close();
    }
}

/** A connection to the peer: one terminal, VS Code's acknowledgements every 5,000 characters. */
class PeerTerminal {
    static connect(wsUrl) {
        return new Promise((resolve, reject) => {
            const socket = new WebSocket(`${wsUrl}?cols=120&rows=40&shell=${encodeURIComponent(SHELL)}`);
            socket.once("error", reject);
            socket.once("open", () => resolve(new PeerTerminal(socket)));
        });
    }
    constructor(socket) {
        this.socket = socket;
        this.log = new OutputLog();
        let unacked = 0;
        socket.on("message", (data) => {
            const text = data.toString("utf8");
            unacked += text.length;
            if (unacked >= 5_000) {
                socket.send(JSON.stringify({ type: "ack", chars: unacked }));
                unacked = 0;
            }
            this.log.push(text);
        });
    }
    input(data) {
        this.socket.send(JSON.stringify({ type: "input", data }));
    }
    close() {
        this.socket.close();
    }
}

/** SAMPLES keystrokes: the milliseconds from each one leaving to its echo arriving, sorted. */
async function measure(log, send) {
    const times = [];
    for (let i = 0; i < SAMPLES; i++) {
        await gap();
        const letter = LETTERS[i % LETTERS.length];
        const echoed = log.next(letter);
        const sent = performance.now();
        send(letter);
        times.push((await echoed) - sent);
    }
    return times.sort((a, b) => a - b);
}

function summary(times) {
    return { p50: percentile(times, 0.5), p99: percentile(times, 0.99), min: times[0], max: times[times.length - 1] };
}

async function mivoraRun(app, project) {
    const client = await BridgeClient.connect(app.port, app.credential);
    try {
        await client.invoke("pty_output_subscribe", { subscriptionId: client.subscriptionId });
        const echoId = `bench-echo-${process.pid}`;
        const floodId = `bench-flood-${process.pid}`;
        const echo = await client.spawn(echoId, project);
        await echo.quiet();
        client.input(echoId, RAW_CAT);
        await echo.quiet();
        const idle = summary(await measure(echo, (letter) => client.input(echoId, letter)));

        const flood = await client.spawn(floodId, project);
        await flood.quiet();
        const before = client.deliveries;
        client.input(floodId, FLOOD);
        await sleep(FLOOD_RAMP_MS);
        const floodStart = performance.now();
        const floodBytes = flood.text.length;
        const beside = summary(await measure(echo, (letter) => client.input(echoId, letter)));
        const floodMs = performance.now() - floodStart;
        const deliveries = client.deliveries - before;
        await client.invoke("close_pty", { sessionId: floodId });
        await client.invoke("close_pty", { sessionId: echoId });
        await client.invoke("pty_output_unsubscribe", { subscriptionId: client.subscriptionId });
        return { idle, beside, deliveries, floodMs, floodBytes };
    } finally {
        client.close();
    }
}

async function peerRun(peer) {
    const echo = await PeerTerminal.connect(peer.wsUrl);
    let flood;
    try {
        await echo.log.quiet();
        echo.input(RAW_CAT);
        await echo.log.quiet();
        const idle = summary(await measure(echo.log, (letter) => echo.input(letter)));
        flood = await PeerTerminal.connect(peer.wsUrl);
        await flood.log.quiet();
        flood.input(FLOOD);
        await sleep(FLOOD_RAMP_MS);
        const beside = summary(await measure(echo.log, (letter) => echo.input(letter)));
        return { idle, beside };
    } finally {
        flood?.close();
        echo.close();
    }
}

const ms = (value) => `${value.toFixed(2)} ms`;
const line = (name, s) => `${name.padEnd(28)} p50 ${ms(s.p50).padStart(9)}  p99 ${ms(s.p99).padStart(9)}  (min ${ms(s.min)}, max ${ms(s.max)})`;

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-echo-"));
    const project = path.join(scratch, "project");
    fs.mkdirSync(project, { mode: 0o700 });
    let app;
    let peer;
    const results = { mivoraIdle: [], mivoraFlood: [], peerIdle: [], peerFlood: [] };
    try {
        app = await harness.startMivora({ env: { SHELL } });
        peer = await startPeer({ shell: SHELL, cwd: project });
        console.log(`${SAMPLES} keystrokes per case, one every ${GAP_MS} ms on average; ${RUNS} run(s); load: ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
        for (let run = 1; run <= RUNS; run++) {
            const mine = await mivoraRun(app, project);
            const theirs = await peerRun(peer);
            console.log(`run ${run}:`);
            console.log(`  ${line("mivora idle", mine.idle)}`);
            console.log(`  ${line("mivora beside a flood", mine.beside)}  [${mine.deliveries} deliveries during the flood]`);
            console.log(`  ${line("peer idle", theirs.idle)}`);
            console.log(`  ${line("peer beside a flood", theirs.beside)}`);
            results.mivoraIdle.push(mine.idle);
            results.mivoraFlood.push(mine.beside);
            results.peerIdle.push(theirs.idle);
            results.peerFlood.push(theirs.beside);
        }
        const med = (list, key) => median(list.map((s) => s[key]));
        console.log(`median of ${RUNS} run(s); load: ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
        for (const [name, mine, theirs] of [
            ["idle", results.mivoraIdle, results.peerIdle],
            ["beside a flood", results.mivoraFlood, results.peerFlood],
        ]) {
            const p50 = med(mine, "p50");
            const p99 = med(mine, "p99");
            const peerP50 = med(theirs, "p50");
            const peerP99 = med(theirs, "p99");
            console.log(
                `  ${name.padEnd(15)} mivora p50 ${ms(p50)} p99 ${ms(p99)} | peer p50 ${ms(peerP50)} p99 ${ms(peerP99)}` +
                    ` | ratio p50 ${(p50 / peerP50).toFixed(2)} p99 ${(p99 / peerP99).toFixed(2)}`,
            );
        }
    } finally {
        await peer?.close();
        if (app) await app.stop();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
}

await main();

#!/usr/bin/env node
// Start-up: what a native program should cost to start, beside a program that does nothing.
//
//   - `mivora cli --help` and `mivora --version` (answers that need no application) to exit;
//   - `mivora --headless` to its printed address, on fresh data and again on the data a first run
//     left (the database is there then);
//   - the anchor: `/bin/true` spawned and waited for the same way, in the same run, interleaved.
//   - an idle headless application's memory (VmRSS) and threads, idle and with 10 terminals open
//     (through a page-less bridge client).
//
//   node bench/startup.mjs [--runs 15]
//
// MIVORA_EXECUTABLE (default build/mivora) picks the program. Pin it to the reserved cores
// (`taskset -c 6,7 node bench/startup.mjs`); figures are medians over the runs, in milliseconds.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const EXECUTABLE = path.resolve(process.env.MIVORA_EXECUTABLE ?? path.join(repo, "build", "mivora"));
const WebSocket = createRequire(path.join(repo, "web", "package.json"))("ws");
const ANCHOR = "/bin/true";

const { values: options } = parseArgs({ options: { runs: { type: "string", default: "15" } } });
const RUNS = Math.max(1, Number.parseInt(options.runs, 10) || 15);

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(" ");

/** A home and XDG folders of its own, and the environment that points there (no display). */
function freshDirs() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-bench-startup-"));
    const dirs = { root };
    for (const name of ["home", "data", "cache", "config", "runtime"]) {
        dirs[name] = path.join(root, name);
        fs.mkdirSync(dirs[name], { mode: 0o700 });
    }
    const env = { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache,
        XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.runtime, MIVORA_BRIDGE_PORT: "0" };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    return { dirs, env };
}

/** Spawns and waits for the exit, as a shell would; milliseconds from spawn to exit. */
function timeToExit(program, args, env) {
    const start = process.hrtime.bigint();
    const result = spawnSync(program, args, { env, stdio: "ignore", timeout: 20_000, killSignal: "SIGKILL" });
    const elapsed = ms(start);
    if (result.error) throw result.error;
    if (result.signal) throw new Error(`${program} ${args.join(" ")} did not end by itself`);
    return elapsed;
}

/** The same for the anchor, but asynchronously, as the headless start is timed. */
function anchorAsync(env) {
    return new Promise((resolve, reject) => {
        const start = process.hrtime.bigint();
        const child = spawn(ANCHOR, [], { env, stdio: ["ignore", "pipe", "pipe"] });
        child.once("error", reject);
        child.once("exit", () => resolve(ms(start)));
    });
}

/** Starts `mivora --headless` and resolves at its first line: { elapsed, url, child }. */
function startHeadless(env, cwd) {
    return new Promise((resolve, reject) => {
        const start = process.hrtime.bigint();
        const child = spawn(EXECUTABLE, ["--headless"], { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        let err = "";
        child.stdout.setEncoding("utf8");
        child.stderr.on("data", (chunk) => (err += chunk));
        child.stdout.on("data", (chunk) => {
            out += chunk;
            const newline = out.indexOf("\n");
            if (newline >= 0) resolve({ elapsed: ms(start), url: out.slice(0, newline).trim(), child });
        });
        child.once("error", reject);
        child.once("exit", (code) => reject(new Error(`mivora exited (${code}) before its address:\n${err}`)));
    });
}

async function stop(child) {
    if (child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
}

/** VmRSS (MiB) and the thread count of a running process. */
function processFigures(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
    const threads = fs.readdirSync(`/proc/${pid}/task`).length;
    return { rssMiB: rssKb / 1024, threads };
}

/** A page-less client of one window's bridge socket: invoke(cmd, args) resolves with the value. */
async function bridgeClient(url) {
    const address = new URL(url);
    const credential = new URLSearchParams(address.hash.slice(1)).get("w");
    const socket = new WebSocket(`ws://${address.host}/bridge?w=${credential}`, { origin: address.origin });
    const pending = new Map();
    let next = 1;
    await new Promise((resolve, reject) => {
        socket.once("error", reject);
        socket.on("message", (data, binary) => {
            if (binary) return;
            const frame = JSON.parse(data.toString());
            if (frame.t === "hello") resolve();
            if (frame.t !== "result" || !pending.has(frame.id)) return;
            const { ok, fail } = pending.get(frame.id);
            pending.delete(frame.id);
            if (frame.ok) ok(frame.value);
            else fail(new Error(JSON.stringify(frame.error)));
        });
    });
    return {
        invoke(cmd, args = {}) {
            const id = next++;
            return new Promise((ok, fail) => {
                pending.set(id, { ok, fail });
                socket.send(JSON.stringify({ t: "invoke", id, cmd, args }));
            });
        },
        close: () => socket.close(),
    };
}

const waitMs = (n) => new Promise((resolve) => setTimeout(resolve, n));

function row(label, figures, anchor) {
    const value = median(figures);
    const base = median(anchor);
    const spread = `${Math.min(...figures).toFixed(1)}–${Math.max(...figures).toFixed(1)}`;
    console.log(`${label.padEnd(38)} ${value.toFixed(1).padStart(7)} ms  (${spread})  | anchor ${ANCHOR} ${base.toFixed(1)} ms | ratio ${(value / base).toFixed(2)} | excess ${(value - base).toFixed(1)} ms`);
}

async function main() {
    if (!fs.existsSync(EXECUTABLE)) throw new Error(`no mivora executable at ${EXECUTABLE}`);
    console.log(`mivora: ${EXECUTABLE}; ${RUNS} runs each; load ${load()} (at start)`);

    // The answers that need no application, interleaved with the anchor.
    {
        const { dirs, env } = freshDirs();
        const cases = [["mivora cli --help", ["cli", "--help"]], ["mivora --version", ["--version"]]];
        const figures = new Map(cases.map(([label]) => [label, []]));
        const anchor = [];
        timeToExit(EXECUTABLE, ["cli", "--help"], env); // the file in the page cache, as for every later run
        const answering = cases.filter(([label, args]) => {
            try {
                timeToExit(EXECUTABLE, args, env);
                return true;
            } catch (error) {
                console.log(`${label}: ${error.message}; left out`);
                return false;
            }
        });
        for (let run = 0; run < RUNS; run++) {
            anchor.push(timeToExit(ANCHOR, [], env));
            for (const [label, args] of answering) figures.get(label).push(timeToExit(EXECUTABLE, args, env));
        }
        for (const [label] of answering) row(label, figures.get(label), anchor);
        fs.rmSync(dirs.root, { recursive: true, force: true });
    }

    // Start to printed address: fresh data, then a restart on what the first run left.
    {
        const fresh = [];
        const again = [];
        const anchor = [];
        for (let run = 0; run < RUNS; run++) {
            const { dirs, env } = freshDirs();
            anchor.push(await anchorAsync(env));
            const first = await startHeadless(env, dirs.home);
            fresh.push(first.elapsed);
            await stop(first.child);
            const second = await startHeadless(env, dirs.home);
            again.push(second.elapsed);
            await stop(second.child);
            fs.rmSync(dirs.root, { recursive: true, force: true });
        }
        row("headless to address, fresh data", fresh, anchor);
        row("headless to address, existing data", again, anchor);
    }

    // An idle application, then one with 10 terminals (each a plain /bin/sh).
    {
        const { dirs, env } = freshDirs();
        const started = await startHeadless(env, dirs.home);
        const { child } = started;
        try {
            await waitMs(1500);
            const idle = processFigures(child.pid);
            console.log(`idle headless application                VmRSS ${idle.rssMiB.toFixed(1)} MiB, ${idle.threads} threads`);
            const bridge = await bridgeClient(started.url);
            await bridge.invoke("pty_output_subscribe", { subscriptionId: "bench" });
            for (let i = 0; i < 10; i++)
                await bridge.invoke("spawn_pty", { sessionId: `bench-${i}`, path: dirs.home, agentId: "cmd", shellType: "cmd", startupCommand: "" });
            await waitMs(1500);
            const busy = processFigures(child.pid);
            console.log(`with 10 terminals                        VmRSS ${busy.rssMiB.toFixed(1)} MiB, ${busy.threads} threads (${((busy.threads - idle.threads) / 10).toFixed(1)} per terminal)`);
            // Once the commands' pool threads have had their keep-alive, the count is the idle one plus the terminals'.
            await waitMs(11_000);
            const settled = processFigures(child.pid);
            console.log(`with 10 terminals, 11 s later            VmRSS ${settled.rssMiB.toFixed(1)} MiB, ${settled.threads} threads (${((settled.threads - idle.threads) / 10).toFixed(1)} per terminal)`);
            for (let i = 0; i < 10; i++) await bridge.invoke("close_pty", { sessionId: `bench-${i}` }).catch(() => {});
            bridge.close();
        } finally {
            await stop(child);
            fs.rmSync(dirs.root, { recursive: true, force: true });
        }
    }
    console.log(`load ${load()} (at the end)`);
}

await main();

// End-to-end harness: the real executable, headless, in throw-away folders, and Debian's Chromium
// driven by playwright-core. No browser is ever downloaded.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const MIVORA_EXECUTABLE = path.resolve(webDir, process.env.MIVORA_EXECUTABLE ?? "../build/mivora");
export const CHROMIUM_EXECUTABLE = process.env.MIVORA_CHROMIUM ?? "/usr/bin/chromium";
export const RESULTS_DIR = path.join(webDir, "test-results");

const START_TIMEOUT_MS = 15_000;
const STOP_TIMEOUT_MS = 5_000;

// This machine has no network but loopback: Chromium must not try to reach anything by itself.
export const CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
];

// Processes still running when node exits (a crashed test file) are killed rather than left behind.
const running = new Set();
process.on("exit", () => {
    for (const child of running) {
        try {
            process.kill(-child.pid, "SIGKILL");
        } catch {
            // already gone
        }
    }
});

function makeTempDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function waitForExit(child, timeoutMs) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
    return new Promise((resolve) => {
        const timer = setTimeout(() => {
            child.off("exit", onExit);
            resolve(false);
        }, timeoutMs);
        const onExit = () => {
            clearTimeout(timer);
            resolve(true);
        };
        child.once("exit", onExit);
    });
}

/**
 * Starts `mivora --headless` under a fresh HOME and fresh XDG folders, with no display, and waits
 * for the main window's address on the first line of standard output.
 */
export async function startMivora({ args = [], env = {} } = {}) {
    try {
        fs.accessSync(MIVORA_EXECUTABLE, fs.constants.X_OK);
    } catch {
        throw new Error(
            `no mivora executable at ${MIVORA_EXECUTABLE}: build it (ninja -C build mivora) or set MIVORA_EXECUTABLE`,
        );
    }
    const root = makeTempDir("mivora-e2e-");
    const dirs = {
        root,
        home: path.join(root, "home"),
        data: path.join(root, "data"),
        cache: path.join(root, "cache"),
        config: path.join(root, "config"),
        runtime: path.join(root, "runtime"),
    };
    for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.chmodSync(dirs.runtime, 0o700);

    const childEnv = { ...process.env };
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    Object.assign(childEnv, {
        HOME: dirs.home,
        XDG_DATA_HOME: dirs.data,
        XDG_CACHE_HOME: dirs.cache,
        XDG_CONFIG_HOME: dirs.config,
        XDG_RUNTIME_DIR: dirs.runtime,
        ...env,
    });

    // Its own process group, so that anything it starts can be ended with it.
    const child = spawn(MIVORA_EXECUTABLE, ["--headless", ...args], {
        cwd: dirs.home,
        env: childEnv,
        stdio: ["ignore", "pipe", "pipe"],
        detached: true,
    });
    running.add(child);
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
        stderr += chunk;
    });
    const exited = new Promise((resolve) => {
        child.once("exit", (code, signal) => {
            running.delete(child);
            resolve({ code, signal });
        });
    });

    let stopped = null;
    const stop = () => {
        stopped ??= (async () => {
            if (child.exitCode === null && child.signalCode === null) {
                child.kill("SIGTERM");
                if (!(await waitForExit(child, STOP_TIMEOUT_MS))) {
                    try {
                        process.kill(-child.pid, "SIGKILL");
                    } catch {
                        child.kill("SIGKILL");
                    }
                }
            }
            const status = await exited;
            fs.rmSync(root, { recursive: true, force: true });
            return status;
        })();
        return stopped;
    };

    let firstLine;
    try {
        firstLine = await new Promise((resolve, reject) => {
            const timer = setTimeout(
                () => reject(new Error(`mivora printed no address within ${START_TIMEOUT_MS} ms`)),
                START_TIMEOUT_MS,
            );
            child.stdout.on("data", (chunk) => {
                stdout += chunk;
                const newline = stdout.indexOf("\n");
                if (newline >= 0) {
                    clearTimeout(timer);
                    resolve(stdout.slice(0, newline));
                }
            });
            child.once("error", (error) => {
                clearTimeout(timer);
                reject(error);
            });
            void exited.then(({ code, signal }) => {
                clearTimeout(timer);
                reject(new Error(`mivora exited (code ${code}, signal ${signal}) before printing its address`));
            });
        });
    } catch (error) {
        await stop();
        throw new Error(`${error.message}\n--- mivora stderr ---\n${stderr}`);
    }

    const url = firstLine.trim();
    let parsed;
    try {
        parsed = new URL(url);
    } catch {
        await stop();
        throw new Error(`mivora's first line is not an address: ${JSON.stringify(firstLine)}`);
    }
    return {
        url,
        port: Number(parsed.port),
        credential: new URLSearchParams(parsed.hash.slice(1)).get("w"),
        process: child,
        dirs,
        stdout: () => stdout,
        stderr: () => stderr,
        exited,
        stop,
    };
}

/** Debian's Chromium, headless, with a fresh profile folder. */
export async function launchBrowser() {
    const userDataDir = makeTempDir("mivora-chromium-");
    let context;
    try {
        context = await chromium.launchPersistentContext(userDataDir, {
            executablePath: CHROMIUM_EXECUTABLE,
            headless: true,
            args: CHROMIUM_FLAGS,
        });
    } catch (error) {
        fs.rmSync(userDataDir, { recursive: true, force: true });
        throw error;
    }
    let closed = null;
    return {
        context,
        /** A new tab that records the page's uncaught errors and console errors. */
        async newPage() {
            const page = await context.newPage();
            page.errors = [];
            page.on("pageerror", (error) => page.errors.push(String(error)));
            page.on("console", (message) => {
                if (message.type() !== "error") return;
                // Chromium asks for a favicon of its own accord; the interface has none.
                if (message.location().url.endsWith("/favicon.ico")) return;
                page.errors.push(`console: ${message.text()} (${message.location().url})`);
            });
            return page;
        },
        close() {
            closed ??= (async () => {
                await context.close().catch(() => {});
                fs.rmSync(userDataDir, { recursive: true, force: true });
            })();
            return closed;
        },
    };
}

/** Keeps the executable's standard error of a run for a look after a failure. */
export function saveLog(name, text) {
    fs.mkdirSync(RESULTS_DIR, { recursive: true });
    fs.writeFileSync(path.join(RESULTS_DIR, name), text);
}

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
 *
 * `env` is laid over the environment; a variable set to undefined there is removed. With
 * `headless: false` the executable is started without --headless: given a DISPLAY it cannot open,
 * it takes the desktop's session-bus services (notifications) and then goes on headless.
 * A second start on the same data passes the first run's `dirs`; those folders are then the
 * caller's, and neither run removes them when `keepDirs` is set (the caller removes `dirs.root`).
 */
export async function startMivora({ args = [], env = {}, dirs: reused, keepDirs = false, headless = true } = {}) {
    try {
        fs.accessSync(MIVORA_EXECUTABLE, fs.constants.X_OK);
    } catch {
        throw new Error(
            `no mivora executable at ${MIVORA_EXECUTABLE}: build it (ninja -C build mivora) or set MIVORA_EXECUTABLE`,
        );
    }
    const root = reused?.root ?? makeTempDir("mivora-e2e-");
    const dirs = reused ? { ...reused } : {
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
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete childEnv[name];

    // Its own process group, so that anything it starts can be ended with it.
    const child = spawn(MIVORA_EXECUTABLE, headless ? ["--headless", ...args] : args, {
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
            if (!keepDirs) fs.rmSync(root, { recursive: true, force: true });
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

/** Stops Mivora (when it was started) and keeps its exit status and standard error as NAME.mivora.stderr.log. */
export async function stopMivoraKeepingLog(app, name) {
    if (!app) return;
    const status = await app.stop();
    saveLog(`${name}.mivora.stderr.log`, `exit: ${JSON.stringify(status)}\n${app.stderr()}`);
}

// ---- Following windows and reading terminals through the page, as a user sees them ----

/** The "window <label> <url>" lines the executable printed after the main window's address. */
export function windowLines(app) {
    return [...app.stdout().matchAll(/^window (\S+) (\S+)$/gm)].map((match) => ({ label: match[1], url: match[2] }));
}

/** Waits until `locator` matches exactly `count` elements (a list may still be rendering when a
 * test first looks at it). */
export async function waitForCount(locator, count, what = `${count} elements`) {
    let seen = -1;
    await waitUntil(async () => {
        seen = await locator.count();
        return seen === count ? true : undefined;
    }, { timeoutMs: 60_000, what }).catch((error) => {
        throw new Error(`${error.message} (last seen ${seen})`);
    });
}

/** Polls `probe` until it gives something other than undefined; rejects with `what` at the deadline. */
export async function waitUntil(probe, { timeoutMs = 30_000, intervalMs = 50, what = "a condition" } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await probe();
        if (value !== undefined) return value;
        if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, intervalMs));
    }
}

/** Calls a command through the page's own bridge; the outcome as {ok, value} or {ok: false, error}. */
export function invokeInPage(page, cmd, args = {}) {
    return page.evaluate(
        async ([cmd, args]) => {
            try {
                return { ok: true, value: await window.__MIVORA_BRIDGE__.invoke(cmd, args) };
            } catch (error) {
                return { ok: false, error: typeof error === "string" ? error : String(error) };
            }
        },
        [cmd, args],
    );
}

export function terminalSelector(sessionId) {
    return `[data-mivora-terminal][data-session-id="${sessionId}"]`;
}

/** The session ids of the terminal views in the page, in document order. */
export function terminalSessionIds(page) {
    return page.evaluate(() => [...document.querySelectorAll("[data-mivora-terminal][data-session-id]")].map((el) => el.getAttribute("data-session-id")));
}

/** The visible rows of a terminal view, as the renderer drew them (non-breaking spaces as spaces). */
export function terminalRows(page, sessionId) {
    return page.evaluate(
        (selector) => [...document.querySelectorAll(`${selector} .xterm-rows > div`)].map((row) => (row.textContent ?? "").replace(/\u00a0/g, " ")),
        terminalSelector(sessionId),
    );
}

/**
 * Waits until one visible row of the terminal matches `pattern` (a RegExp, tested against each row
 * with its trailing blanks removed) and returns that row's match.
 */
export async function waitForRow(page, sessionId, pattern, { timeoutMs = 30_000, polling = "raf" } = {}) {
    const handle = await page.waitForFunction(
        ([selector, source, flags]) => {
            const regex = new RegExp(source, flags);
            for (const row of document.querySelectorAll(`${selector} .xterm-rows > div`)) {
                const text = (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd();
                const match = regex.exec(text);
                if (match) return [...match];
            }
            return false;
        },
        [terminalSelector(sessionId), pattern.source, pattern.flags],
        { timeout: timeoutMs, polling },
    );
    return handle.jsonValue();
}

/** Focuses a terminal view and types one line into it, ended by Enter. */
export async function typeLine(page, sessionId, line) {
    const textarea = page.locator(`${terminalSelector(sessionId)} textarea`);
    await textarea.focus();
    await page.keyboard.type(line);
    await page.keyboard.press("Enter");
}

/**
 * Clicks "new terminal" and waits for the new terminal view and its shell's first prompt; returns
 * the new view's session id.
 */
export async function openNewTerminal(page, { click } = {}) {
    const before = new Set(await terminalSessionIds(page));
    await (click ?? (() => page.locator('[data-action="new-terminal"]').first().click()))();
    const sessionId = await waitUntil(
        async () => (await terminalSessionIds(page)).find((id) => !before.has(id)),
        { timeoutMs: 60_000, what: "a new terminal view" },
    );
    // Any prompt: the last non-blank row ends in "$ " or "# " once the shell reads its input.
    await waitForRow(page, sessionId, /[$#]$/, { timeoutMs: 60_000 });
    return sessionId;
}

/**
 * Opens `folder` from the launcher through the typed-path form, the way a user does, and follows
 * what the application does with it: the same window switches to the project, or a choice is asked
 * (answered with `choice`), or a new window shows it. Returns the page that shows the project and
 * where it was shown.
 */
export async function openFromLauncher(app, browser, page, folder, choice) {
    await page.locator('[data-mode="launcher"]').waitFor({ timeout: 60_000 });
    const windowsBefore = windowLines(app).length;
    await page.locator('input[name="projectPath"]').fill(folder);
    await page.locator('[data-action="open-project"]').click();
    const shown = `[data-project-path="${folder}"]`;
    let answered = false;
    const where = await waitUntil(
        async () => {
            const opened = windowLines(app)[windowsBefore];
            if (opened !== undefined) return { window: opened };
            if (page.isClosed()) return undefined;
            if ((await page.locator(shown).count()) > 0) return { samePage: true };
            const dialog = page.locator('[data-dialog="project-open-choice"]');
            if (!answered && (await dialog.count()) > 0 && (await dialog.isVisible())) {
                await dialog.locator(`[data-action="${choice === "new_window" ? "open-new-window" : "open-current-window"}"]`).click();
                answered = true;
            }
            return undefined;
        },
        { timeoutMs: 90_000, intervalMs: 100, what: `the project ${folder} to be shown` },
    );
    if (where.samePage) return { page, how: `the launcher's window${answered ? ", chosen" : ""}` };
    const next = await browser.newPage();
    await next.goto(where.window.url);
    await next.locator(shown).waitFor({ timeout: 60_000 });
    return { page: next, how: `window ${where.window.label}${answered ? ", chosen" : ""}` };
}

/** A new folder `name` under the run's root, opened from the launcher of a new tab in that same tab. */
export async function openNewProject(app, browser, name = "project") {
    const folder = path.join(app.dirs.root, name);
    fs.mkdirSync(folder, { mode: 0o700 });
    const launcher = await browser.newPage();
    await launcher.goto(app.url);
    const { page } = await openFromLauncher(app, browser, launcher, folder, "current_window");
    return { page, folder };
}

/** Opens the window's settings (Ctrl+, until the panel shows; a first press may come before the
 * page listens). */
export async function openSettingsPanel(page) {
    const panel = page.locator('[data-view="settings"]');
    await waitUntil(
        async () => {
            if ((await panel.count()) > 0 && (await panel.isVisible())) return true;
            await page.keyboard.press("Control+Comma");
            return undefined;
        },
        { timeoutMs: 60_000, intervalMs: 500, what: "the settings panel" },
    );
}

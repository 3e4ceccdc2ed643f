// The main window end to end, as a user drives it: open a folder from the launcher, run the shell
// in a terminal tab, resize the window, close tabs, split panes, and close the last window.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
    invokeInPage,
    launchBrowser,
    openFromLauncher,
    openNewTerminal,
    startMivora,
    stopMivoraKeepingLog,
    terminalRows,
    terminalSelector,
    typeLine,
    waitForRow,
    waitUntil,
    windowLines,
    waitForCount,
} from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

/** The user's shell: bash, from a folder of its own, so that only $SHELL can lead to it. */
function usersShell() {
    const folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "mivora-e2e-shell-")));
    const program = path.join(folder, "bash");
    fs.copyFileSync("/bin/bash", program);
    fs.chmodSync(program, 0o755);
    return { path: program, remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

/** Whether process `pid` still exists (a zombie not yet reaped by its parent counts as existing). */
function processExists(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch (error) {
        return error.code !== "ESRCH";
    }
}

function processState(pid) {
    try {
        // "pid (comm) S ..." - the state follows the closing parenthesis.
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
    } catch {
        return "gone";
    }
}

/** Errors the page threw (console errors are reported as diagnostics, not failures). */
function uncaught(page) {
    return page.errors.filter((text) => !text.startsWith("console:"));
}

/** The shell's process id and its program, as the shell itself reports them. */
async function shellIdentity(page, sessionId) {
    await typeLine(page, sessionId, `printf 'pid=%s exe=%s\\n' $$ "$(readlink /proc/$$/exe)"`);
    const [, pid, exe] = await waitForRow(page, sessionId, /^pid=(\d+) exe=(\S+)$/);
    return { pid: Number(pid), exe };
}

/** `stty size` inside the terminal, tagged so that each answer is told apart from the last. */
let sizeQueries = 0;
async function sttySize(page, sessionId) {
    const tag = ++sizeQueries;
    await typeLine(page, sessionId, `printf 'size${tag}=%s\\n' "$(stty size)"`);
    const [, rows, cols] = await waitForRow(page, sessionId, new RegExp(`^size${tag}=(\\d+) (\\d+)$`));
    return { rows: Number(rows), cols: Number(cols) };
}

async function ptySize(page, sessionId) {
    const size = await invokeInPage(page, "pty_get_size", { sessionId });
    assert.equal(size.ok, true, JSON.stringify(size));
    return size.value;
}

function visibleRowCount(page, sessionId) {
    return page.locator(`${terminalSelector(sessionId)} .xterm-rows > div`).count();
}

/** The pane element that holds a session's terminal view. */
function paneOf(page, sessionId) {
    return page.locator(".mivora-pane[data-pane-id]").filter({ has: page.locator(terminalSelector(sessionId)) });
}

async function paneIdOf(page, sessionId) {
    return paneOf(page, sessionId).getAttribute("data-pane-id");
}

/** Waits for a session to be over: the view gone, the back end's session gone, the shell gone. */
async function waitForSessionEnd(page, sessionId, pid) {
    await waitUntil(
        async () => {
            if ((await page.locator(terminalSelector(sessionId)).count()) > 0) return undefined;
            const active = await invokeInPage(page, "is_session_active", { sessionId });
            if (!active.ok || active.value !== false) return undefined;
            return processExists(pid) ? undefined : true;
        },
        { timeoutMs: 60_000, what: `session ${sessionId} (shell ${pid}) to end` },
    ).catch((error) => {
        throw new Error(`${error.message}; shell state now ${processState(pid)}`);
    });
}

describe("a project window's terminals", TIMEOUT, () => {
    let app;
    let browser;
    let launcher;
    let page;
    let folder;
    let shell;

    before(async () => {
        shell = usersShell();
        app = await startMivora({ env: { SHELL: shell.path } });
        folder = path.join(app.dirs.home, "work-project");
        fs.mkdirSync(folder, { mode: 0o700 });
        browser = await launchBrowser();
        launcher = await browser.newPage();
        await launcher.setViewportSize({ width: 1280, height: 800 });
        await launcher.goto(app.url);
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "main_window");
        shell?.remove();
    });

    test("a folder opened from the launcher runs the user's shell, follows the window's size and ends with its tab", async (t) => {
        const opened = await openFromLauncher(app, browser, launcher, folder, "new_window");
        t.diagnostic(`the project opened in ${opened.how}`);
        page = opened.page;
        await page.setViewportSize({ width: 1280, height: 800 });
        await waitUntil(async () => ((await page.title()) === `Mivora | ${path.basename(folder)}` ? true : undefined), {
            what: "the project's window title",
        });

        const sessionId = await openNewTerminal(page);
        await typeLine(page, sessionId, "echo hi");
        await waitForRow(page, sessionId, /^hi$/);
        const identity = await shellIdentity(page, sessionId);
        assert.equal(identity.exe, shell.path, "the terminal runs $SHELL");

        // The shell's idea of its size is the grid the page draws.
        const first = await sttySize(page, sessionId);
        assert.deepEqual(first, { rows: await visibleRowCount(page, sessionId), cols: (await ptySize(page, sessionId)).cols });

        await page.setViewportSize({ width: 900, height: 560 });
        const resized = await waitUntil(
            async () => {
                const size = await ptySize(page, sessionId);
                if (size === null || size.rows === first.rows || size.cols === first.cols) return undefined;
                return size.rows === (await visibleRowCount(page, sessionId)) ? size : undefined;
            },
            { what: "the terminal to follow the smaller window" },
        );
        const second = await sttySize(page, sessionId);
        assert.deepEqual(second, { rows: resized.rows, cols: resized.cols });
        assert.ok(second.rows < first.rows && second.cols < first.cols, `${JSON.stringify(first)} -> ${JSON.stringify(second)}`);

        // Closing the tab ends the shell; nothing of the session is left.
        await paneOf(page, sessionId).locator('[role="tab"][aria-selected="true"] [data-action="close-tab"]').click();
        await waitForSessionEnd(page, sessionId, identity.pid);

        assert.deepEqual(uncaught(page), []);
        for (const text of page.errors) t.diagnostic(text);
    });

    test("a terminal that floods its pane leaves the terminal in the next pane responsive", async (t) => {
        assert.ok(page, "the project window of the first test");
        await page.setViewportSize({ width: 1400, height: 800 });
        const flooding = await openNewTerminal(page);
        const floodPane = await paneIdOf(page, flooding);
        // With one tab in the pane, splitting opens a new terminal in the new pane.
        const typing = await openNewTerminal(page, {
            click: () => paneOf(page, flooding).locator('[data-action="split-right"]').first().click(),
        });
        const typingPane = await paneIdOf(page, typing);
        assert.notEqual(typingPane, floodPane);
        await waitForCount(page.locator(".mivora-pane[data-pane-id]"), 2, "two panes");

        // The digits of the marker only appear once the shell evaluated it, never in the echoed line.
        await typeLine(page, flooding, "yes | head -c 50000000; echo flood-$((6*7))");
        await waitForRow(page, flooding, /^y$/, { timeoutMs: 60_000 });

        const floodDone = async () => (await terminalRows(page, flooding)).some((row) => row.trimEnd() === "flood-42");
        const samples = [];
        for (let i = 1; i <= 8 && !(await floodDone()); i++) {
            const started = Date.now();
            await typeLine(page, typing, `echo ok${i}`);
            await waitForRow(page, typing, new RegExp(`^ok${i}$`), { timeoutMs: 60_000 });
            samples.push({ ms: Date.now() - started, duringFlood: !(await floodDone()) });
        }
        t.diagnostic(`echo round trips during the flood: ${JSON.stringify(samples)}`);
        const duringFlood = samples.filter((sample) => sample.duringFlood);
        assert.ok(duringFlood.length > 0, `no echo finished while the flood ran: ${JSON.stringify(samples)}`);
        // A stall shows as echoes that wait for the flood to end; how fast they are is measured in
        // the benchmarks, so the limit here is only generous.
        for (const sample of duringFlood) assert.ok(sample.ms < 30_000, `echo took ${sample.ms} ms during the flood: ${JSON.stringify(samples)}`);

        // The flood itself arrives whole, and both shells go on.
        await waitForRow(page, flooding, /^flood-42$/, { timeoutMs: 120_000 });
        await typeLine(page, flooding, "echo after-$((6*7))");
        await waitForRow(page, flooding, /^after-42$/);
        assert.deepEqual(uncaught(page), []);
    });
});

describe("closing the last window", TIMEOUT, () => {
    let app;
    let browser;

    before(async () => {
        app = await startMivora({ env: { SHELL: "/bin/bash" } });
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "main_window-close");
    });

    test("with a terminal running asks first, and closing now ends the application cleanly", async (t) => {
        const folder = path.join(app.dirs.home, "closing-project");
        fs.mkdirSync(folder, { mode: 0o700 });
        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        const opened = await openFromLauncher(app, browser, launcher, folder, "current_window");
        t.diagnostic(`the project opened in ${opened.how}`);
        const page = opened.page;
        const sessionId = await openNewTerminal(page);
        const shell = await shellIdentity(page, sessionId);

        await page.locator('[data-action="window-close"]').click();
        const prompt = page.locator('[data-dialog="close-window"]');
        await prompt.waitFor({ timeout: 60_000 });
        // Asking does not close anything yet.
        assert.equal(app.process.exitCode, null);
        assert.equal(processExists(shell.pid), true);
        assert.equal(await prompt.locator('[data-field="remember"]').isChecked(), true);

        await prompt.locator('[data-action="close-now"]').click();
        let timer;
        const status = await Promise.race([
            app.exited,
            new Promise((resolve) => {
                timer = setTimeout(() => resolve("still running"), 30_000);
            }),
        ]).finally(() => clearTimeout(timer));
        assert.deepEqual(status, { code: 0, signal: null }, app.stderr());
        // The application ended its terminals before it went.
        await waitUntil(() => (processExists(shell.pid) ? undefined : true), { what: `shell ${shell.pid} to end` });
        // "Remember" was ticked: the next close does not ask, and closes.
        const stored = spawnSync("sqlite3", [path.join(app.dirs.data, "com.mivora.desktop", "mivora.db"), "SELECT value FROM app_settings WHERE key = 'general.background';"], {
            encoding: "utf8",
        });
        if (stored.error === undefined) assert.deepEqual(JSON.parse(stored.stdout), { runInBackground: false, askBeforeClose: false }, stored.stderr);
        else t.diagnostic(`the stored choice was not read back: ${stored.error.message}`);
        // Calls still in flight when the application went are refused as disconnected; nothing else.
        assert.deepEqual(uncaught(page).filter((text) => !text.includes("bridge disconnected")), []);
    });
});

describe("quitting from the tray", TIMEOUT, () => {
    let app;
    let browser;

    before(async () => {
        app = await startMivora({ env: { SHELL: "/bin/bash" } });
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "main_window-quit");
    });

    test("asks every project window to get ready, and exits once each answered ready", async () => {
        const first = path.join(app.dirs.home, "quit-first");
        const second = path.join(app.dirs.home, "quit-second");
        fs.mkdirSync(first, { mode: 0o700 });
        fs.mkdirSync(second, { mode: 0o700 });
        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        const pages = [(await openFromLauncher(app, browser, launcher, first, "current_window")).page];
        const windowsBefore = windowLines(app).length;
        await invokeInPage(pages[0], "open_project_window", { path: second, disposition: "new_window" });
        const opened = await waitUntil(() => windowLines(app)[windowsBefore], { what: "the second project window" });
        pages.push(await browser.newPage());
        await pages[1].goto(opened.url);
        await pages[1].locator(`[data-project-path="${second}"]`).waitFor({ timeout: 60_000 });

        // Each window notes the exit request it was sent (the page is gone once the application is).
        const prepared = [[], []];
        pages.forEach((page, index) =>
            page.on("console", (message) => {
                const match = /^exit-prepare (.+)$/.exec(message.text());
                if (match) prepared[index].push(match[1]);
            }),
        );
        const shells = [];
        for (const page of pages) {
            await page.evaluate(() => window.__MIVORA_BRIDGE__.listen("mivora:workspace-exit-prepare", (nonce) => console.log(`exit-prepare ${nonce}`)));
            const sessionId = await openNewTerminal(page);
            shells.push(await shellIdentity(page, sessionId));
        }

        // What the tray's "quit" leads the window to call.
        void invokeInPage(pages[0], "exit_background_application", null).catch(() => {});
        let timer;
        const status = await Promise.race([
            app.exited,
            new Promise((resolve) => {
                timer = setTimeout(() => resolve("still running"), 40_000);
            }),
        ]).finally(() => clearTimeout(timer));
        assert.deepEqual(status, { code: 0, signal: null }, app.stderr());
        assert.equal(prepared[0].length, 1, "the first window was asked once");
        assert.deepEqual(prepared[1], prepared[0], "both windows were asked with the same nonce");
        for (const shell of shells) await waitUntil(() => (processExists(shell.pid) ? undefined : true), { what: `shell ${shell.pid} to end` });
    });
});

// Agent sessions from the new-session dialog, end to end: Mivora runs with a throw-away HOME and its
// own session bus with a fake notification server on it, fake `claude` and `codex` programs
// (fixtures/fake-agents, first on PATH) are started from the dialog and run the hooks their
// terminal's start installed, and the page shows what they report as it happens. The command the
// dialog previews is the one that starts; a finished turn gives one notice and one sound, 1.5 s
// after it ended, and none when activity follows; a click on the desktop notification brings the
// session's tab back.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, startMivora, stopMivoraKeepingLog, terminalRows, terminalSelector, typeLine, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures");
const FAKE_AGENTS = path.join(FIXTURES, "fake-agents");
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const COMPLETION_HOLD_MS = 1500;

let bus;
let notifications;
let app;
let browser;
let page;

/** A private session bus: dbus-daemon with a configuration of its own, ended with the test. */
async function startBus() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-bus-"));
    const config = path.join(dir, "bus.conf");
    fs.writeFileSync(
        config,
        `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`,
    );
    const child = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--nopidfile", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    const address = await new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).once("line", resolve);
        child.once("exit", (code) => reject(new Error(`dbus-daemon exited (${code})`)));
    });
    return {
        address,
        stop() {
            child.kill("SIGTERM");
            fs.rmSync(dir, { recursive: true, force: true });
        },
    };
}

/** The fake notification server on `address`: what it was asked to show, and its clicks. */
async function startNotifications(address) {
    const child = spawn("/usr/bin/python3", [path.join(FIXTURES, "fake-notifications.py")], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
        stdio: ["pipe", "pipe", "inherit"],
    });
    const shown = [];
    let ready = false;
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
        if (line === "ready") ready = true;
        else if (line.startsWith("{")) {
            const record = JSON.parse(line);
            if (record.summary !== undefined) shown.push({ ...record, at: Date.now() });
        }
    });
    await waitUntil(() => (ready ? true : undefined), { timeoutMs: 60_000, what: "the fake notification server" });
    return {
        shown,
        click(id) {
            child.stdin.write(`click ${id}\n`);
        },
        stop() {
            child.stdin.end();
            child.kill("SIGTERM");
        },
    };
}

// Counts the sounds the page plays (media elements and Web Audio sources) and records every
// status change of the sidebar's session rows, with the page's time.
function recordPage() {
    window.__sounds = [];
    const note = (kind) => window.__sounds.push({ kind, at: Date.now() });
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
        note("media");
        return play.apply(this, args).catch(() => undefined);
    };
    for (const Source of [window.AudioBufferSourceNode, window.OscillatorNode]) {
        if (Source === undefined) continue;
        const start = Source.prototype.start;
        Source.prototype.start = function (...args) {
            note(Source.name);
            return start.apply(this, args);
        };
    }
    window.__statuses = [];
    const seen = new Map();
    const scan = () => {
        for (const dot of document.querySelectorAll(".mivora-sidebar [data-session-id] [data-status]")) {
            const id = dot.closest("[data-session-id]").getAttribute("data-session-id");
            const status = dot.getAttribute("data-status");
            if (seen.get(id) === status) continue;
            seen.set(id, status);
            window.__statuses.push({ id, status, at: Date.now() });
        }
    };
    new MutationObserver(scan).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-status"] });
}

const statusesOf = async (sessionId) => (await page.evaluate(() => window.__statuses)).filter((entry) => entry.id === sessionId);
/** When each sound since `at` began: the notes of one sound start together. */
async function soundsSince(at) {
    const starts = (await page.evaluate(() => window.__sounds)).filter((entry) => entry.at >= at).map((entry) => entry.at);
    return starts.filter((start, index) => index === 0 || start - starts[index - 1] > 100);
}

/** Waits until the sidebar row of the session shows `status`; returns when (page time) it did. */
async function waitForStatus(sessionId, status, since = 0, timeoutMs = 30_000) {
    return waitUntil(
        async () => (await statusesOf(sessionId)).find((entry) => entry.status === status && entry.at >= since)?.at,
        { timeoutMs, what: `session ${sessionId} to show ${status}` },
    );
}

/** Brings a session's tab to the front of its pane. */
async function showTab(sessionId) {
    await page.locator(`[role="tab"][data-tab-id="${sessionId}"]`).click();
    await page.locator(`[role="tab"][data-tab-id="${sessionId}"][aria-selected="true"]`).waitFor({ timeout: 60_000 });
}

/** When (the agent's clock, the same machine's) the session's last finished turn began to run its
 * stop hooks: the earliest the application can have heard of the turn's end. */
async function turnEndedAt(sessionId, agent) {
    const rows = (await terminalRows(page, sessionId)).join("\n");
    const times = [...rows.matchAll(new RegExp(`fake-${agent}: turn \\d+ done, stopped at (\\d+)`, "g"))].map((match) => Number(match[1]));
    assert.ok(times.length > 0, rows);
    return times.at(-1);
}

/** Opens the dialog with `open`, picks `agent`, optionally sets its launch option, and returns the
 * previewed line; `create` then creates the session and gives its id. */
async function useDialog(open, agent, option) {
    await open();
    const dialog = page.locator("[data-new-session-dialog]");
    await dialog.waitFor({ timeout: 60_000 });
    const card = dialog.locator(`[data-agent-id="${agent}"]`);
    await card.waitFor({ timeout: 60_000 });
    await card.click();
    if (option !== undefined) await dialog.locator("[data-launch-option]").selectOption(option);
    const line = await dialog.locator("[data-command-line]").textContent();
    const shown = await dialog.locator("[data-command-preview] code").textContent();
    return {
        line,
        shown,
        offered: await dialog.locator("[data-agent-id]").evaluateAll((cards) => cards.map((element) => element.getAttribute("data-agent-id"))),
        async create() {
            const create = page.locator('[data-action="create-session"]');
            await waitUntil(async () => ((await create.isEnabled()) ? true : undefined), { timeoutMs: 60_000, what: "Create to be enabled" });
            const before = new Set(await page.locator("[data-mivora-terminal][data-session-id]").evaluateAll((els) => els.map((el) => el.getAttribute("data-session-id"))));
            await create.click();
            await dialog.waitFor({ state: "detached", timeout: 60_000 });
            return waitUntil(
                async () => (await page.locator("[data-mivora-terminal][data-session-id]").evaluateAll((els) => els.map((el) => el.getAttribute("data-session-id")))).find((id) => !before.has(id)),
                { timeoutMs: 60_000, what: "the new session's terminal" },
            );
        },
    };
}

/** The arguments the fake agent says it was started with. */
async function startedAs(sessionId, agent) {
    const [, json] = await waitForRow(page, sessionId, new RegExp(`fake-${agent}: started as (\\[.*\\])`), { timeoutMs: 60_000 });
    return JSON.parse(json);
}

before(async () => {
    bus = await startBus();
    notifications = await startNotifications(bus.address);
    app = await startMivora({
        // A display that cannot be opened: the desktop's session-bus services, then headless.
        headless: false,
        env: {
            DISPLAY: ":187",
            DBUS_SESSION_BUS_ADDRESS: bus.address,
            SHELL: "/bin/bash",
            PATH: `${FAKE_AGENTS}:${process.env.PATH}`,
            CLAUDE_CONFIG_DIR: undefined,
            CODEX_HOME: undefined,
        },
    });
    browser = await launchBrowser();
    await browser.context.addInitScript(recordPage);
    ({ page } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
    // Every finished turn counts, however short.
    await page.evaluate(async () => {
        const bridge = window.__MIVORA_BRIDGE__;
        const settings = await bridge.invoke("get_persistent_settings", {});
        await bridge.invoke("save_persistent_settings", { settings: { ...settings, notificationThresholdMs: 0 }, changedFields: ["notificationThresholdMs"] });
    });
    await page.bringToFront();
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "agent_sessions");
    notifications?.stop();
    bus?.stop();
});

let claude;
let codex;
let lastNotice;

describe("agent sessions from the new-session dialog", TIMEOUT, () => {
    test("the dialog offers the installed agents and previews exactly the line that starts", async () => {
        const installed = (await page.evaluate(() => window.__MIVORA_BRIDGE__.invoke("inspect_agent_clis", {}))).filter((entry) => entry.installed).map((entry) => entry.id);
        const dialog = await useDialog(() => page.locator('[data-view="home"] [data-action="new-session"]').click(), "claude", "high");
        assert.deepEqual(dialog.offered, installed);
        assert.ok(installed.includes("claude") && installed.includes("codex"), JSON.stringify(installed));
        assert.match(dialog.line, new RegExp(`^claude --effort high --session-id ${UUID}$`));
        assert.equal(dialog.shown, `$ ${dialog.line}`);
        claude = await dialog.create();
        // The session is the one the preview named, started with the previewed words.
        assert.equal(dialog.line.split(" ").at(-1), claude);
        assert.deepEqual(await startedAs(claude, "claude"), dialog.line.split(" "));
        // The shell ran the line as typed (rows joined: a long line wraps).
        const screen = (await terminalRows(page, claude)).join("");
        assert.ok(screen.includes(`$ ${dialog.line}`) || screen.includes(`# ${dialog.line}`), screen);
        await waitForRow(page, claude, /fake-claude: ready/, { timeoutMs: 60_000 });
        // The status bar names the active session's agent and its version.
        await page.locator('[data-status-agent="claude"] [data-status-agent-version]').filter({ hasText: "v2.1.7" }).waitFor({ timeout: 60_000 });
    });

    test("Codex from the shortcut: the preview is its program, started as shown", async () => {
        const dialog = await useDialog(async () => {
            await page.locator('[data-action="new-session"]').first().focus();
            await page.keyboard.press("Control+N");
        }, "codex");
        assert.equal(dialog.line, "codex");
        codex = await dialog.create();
        assert.deepEqual(await startedAs(codex, "codex"), ["codex"]);
        await waitForRow(page, codex, /fake-codex: ready/, { timeoutMs: 60_000 });
        await page.locator('[data-status-agent="codex"] [data-status-agent-version]').filter({ hasText: "v0.50.0" }).waitFor({ timeout: 60_000 });
    });

    // What follows reads the sidebar's statuses, the notices and their sounds, which the session
    // event pipeline and the sidebar draw. A session's notice and sound come only while it is out
    // of view: the turn is answered in its tab, then another tab is brought to the front.
    for (const agent of ["claude", "codex"]) {
        test(`${agent}: working, waiting for permission, then completed, with one notice and one sound after the hold`, async () => {
            const sessionId = agent === "claude" ? claude : codex;
            const other = agent === "claude" ? codex : claude;
            await showTab(sessionId);
            const since = Date.now();
            const shownBefore = notifications.shown.length;
            await typeLine(page, sessionId, "ask for the tests");
            await waitForStatus(sessionId, "running", since);
            await waitForRow(page, sessionId, /asks for permission/, { timeoutMs: 60_000 });
            const waitingAt = await waitForStatus(sessionId, "waiting", since);
            // Asked in view: no notice, no sound.
            assert.equal(notifications.shown.length, shownBefore);
            assert.deepEqual(await soundsSince(since), []);
            // The answer is the next activity: waiting clears.
            await typeLine(page, sessionId, "yes");
            await showTab(other);
            const completedAt = await waitForStatus(sessionId, "completed", waitingAt);
            const between = (await statusesOf(sessionId)).filter((entry) => entry.at > waitingAt && entry.at < completedAt).map((entry) => entry.status);
            assert.ok(!between.includes("waiting"), JSON.stringify(between));
            const notice = await waitUntil(() => notifications.shown.slice(shownBefore)[0], { timeoutMs: 60_000, what: "the completion notice" });
            assert.match(notice.summary, /已完成本轮响应/, JSON.stringify(notice));
            // Once: nothing more comes for this turn.
            await new Promise((resolve) => setTimeout(resolve, 3_000));
            assert.equal(notifications.shown.length - shownBefore, 1, JSON.stringify(notifications.shown.slice(shownBefore)));
            const sounds = await soundsSince(since);
            assert.equal(sounds.length, 1, JSON.stringify(sounds));
            await showTab(sessionId);
            const doneAt = await turnEndedAt(sessionId, agent);
            assert.ok(notice.at - doneAt >= COMPLETION_HOLD_MS, `the notice came ${notice.at - doneAt} ms after the turn ended`);
            assert.ok(sounds[0] - doneAt >= COMPLETION_HOLD_MS, `the sound came ${sounds[0] - doneAt} ms after the turn ended`);
        });
    }

    test("a turn followed at once by activity gives no notice for the first turn", async () => {
        await showTab(claude);
        const since = Date.now();
        const shownBefore = notifications.shown.length;
        await typeLine(page, claude, "again and again");
        await showTab(codex);
        await waitUntil(() => notifications.shown.slice(shownBefore)[0], { timeoutMs: 60_000, what: "the notice of the queued turn" });
        await new Promise((resolve) => setTimeout(resolve, COMPLETION_HOLD_MS + 2_000));
        // Two turns ended; the first was followed by activity within the hold: one completion,
        // one notice, one sound.
        assert.equal(notifications.shown.length - shownBefore, 1, JSON.stringify(notifications.shown.slice(shownBefore)));
        assert.match(notifications.shown.at(-1).summary, /已完成本轮响应/);
        assert.equal((await soundsSince(since)).length, 1);
        const seen = (await statusesOf(claude)).filter((entry) => entry.at >= since);
        assert.equal(seen.filter((entry) => entry.status === "completed").length, 1, JSON.stringify(seen));
        lastNotice = notifications.shown.at(-1);
    });

    test("a failed Claude turn shows the error", async () => {
        await showTab(claude);
        const since = Date.now();
        await typeLine(page, claude, "fail now");
        await waitForRow(page, claude, /turn \d+ failed/, { timeoutMs: 60_000 });
        await waitForStatus(claude, "error", since);
    });

    test("the permission indicator opens the agents page of the settings", async () => {
        await useDialog(() => page.locator('[data-action="new-session"]').first().click(), "codex");
        await page.locator("[data-new-session-dialog] [data-permissions]").click();
        await page.locator("[data-new-session-dialog]").waitFor({ state: "detached", timeout: 60_000 });
        // The settings tab is opened on the page asked for.
        await page.locator('[role="tab"][data-tab-id="__settings__"]').waitFor({ timeout: 60_000 });
        await page.locator('[data-settings-page-body="agents"]').waitFor({ timeout: 60_000 });
        await page.locator(`[role="tab"][data-tab-id="${claude}"]`).click();
    });

    test("clicking a session's desktop notification brings back the window and the session's tab", async () => {
        assert.ok(lastNotice !== undefined, "no notice to click");
        // Another tab is in front, and the window is minimised.
        await showTab(codex);
        await page.evaluate(() => window.__MIVORA_BRIDGE__.invoke("plugin:window|minimize", {}));
        const requests = await page.evaluateHandle(() => {
            const seen = [];
            void window.__MIVORA_BRIDGE__.listen("focus-session-request", (payload) => seen.push(payload));
            return seen;
        });
        notifications.click(lastNotice.id);
        await waitUntil(async () => ((await requests.evaluate((seen) => seen.length)) > 0 ? true : undefined), { timeoutMs: 60_000, what: "focus-session-request" });
        assert.deepEqual(await requests.evaluate((seen) => seen.map((payload) => payload.sessionId)), [claude]);
        await page.locator(`[role="tab"][data-tab-id="${claude}"][aria-selected="true"]`).waitFor({ timeout: 60_000 });
        assert.deepEqual(page.errors, []);
    });
});

// The auxiliary dock end to end, against the real executable: the title bar's toggle shows the
// task monitor; a side terminal runs a command in the dock; a file found with the picker opens in
// the dock and then in the workspace; closing a tab whose shell still runs asks first and ends the
// shell; the git panel's "ask an agent" about a merge conflict starts a fake agent as a dock task.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openFromLauncher, startMivora, stopMivoraKeepingLog, typeLine, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const FAKE_AGENTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-agents");
const DOCK = '[data-auxiliary-dock="open"]';

function gitOk(cwd, ...args) {
    const run = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" } });
    assert.equal(run.status, 0, `git ${args.join(" ")}: ${run.stderr}`);
    return run.stdout;
}

/** A repository whose merge of "topic" stopped on a conflict in f.txt, with a file notes.md. */
function conflictedRepo(root) {
    const folder = path.join(root, "dock-repo");
    fs.mkdirSync(folder, { mode: 0o700 });
    gitOk(folder, "init", "-q", "-b", "main");
    gitOk(folder, "config", "user.name", "E2E");
    gitOk(folder, "config", "user.email", "e2e@example.invalid");
    gitOk(folder, "config", "commit.gpgsign", "false");
    fs.writeFileSync(path.join(folder, "f.txt"), "base\n");
    fs.writeFileSync(path.join(folder, "notes.md"), "# Side notes\n");
    gitOk(folder, "add", ".");
    gitOk(folder, "commit", "-q", "-m", "base");
    gitOk(folder, "checkout", "-q", "-b", "topic");
    fs.writeFileSync(path.join(folder, "f.txt"), "theirs\n");
    gitOk(folder, "commit", "-q", "-am", "theirs");
    gitOk(folder, "checkout", "-q", "main");
    fs.writeFileSync(path.join(folder, "f.txt"), "ours\n");
    gitOk(folder, "commit", "-q", "-am", "ours");
    assert.notEqual(spawnSync("git", ["merge", "topic"], { cwd: folder }).status, 0, "the merge stops with a conflict");
    return folder;
}

/** The session ids of the terminal views inside the dock. */
function dockTerminals(page) {
    return page.evaluate(() => [...document.querySelectorAll(".mivora-dock [data-mivora-terminal][data-session-id]")].map((el) => el.getAttribute("data-session-id")));
}

async function newDockTerminal(page, before) {
    return waitUntil(async () => (await dockTerminals(page)).find((id) => !before.includes(id)), { timeoutMs: 60_000, what: "a new terminal view in the dock" });
}

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

describe("the auxiliary dock", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let folder;

    before(async () => {
        app = await startMivora({ env: { SHELL: "/bin/bash", PATH: `${FAKE_AGENTS}:${process.env.PATH}` } });
        browser = await launchBrowser();
        folder = conflictedRepo(app.dirs.root);
        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        ({ page } = await openFromLauncher(app, browser, launcher, folder, "current_window"));
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "auxiliary-dock");
    });

    test("a side terminal runs a command, a picked file goes to the workspace, a live tab asks before it closes", async () => {
        await page.locator('[data-action="toggle-auxiliary-dock"]').click(WAIT);
        const dock = page.locator(DOCK);
        await dock.waitFor(WAIT);
        await dock.locator("[data-task-monitor-summary]").waitFor(WAIT);
        await dock.locator(`[data-task-monitor-project="${folder}"]`).waitFor(WAIT);

        // A side terminal: its shell runs what is typed into it, in the project.
        const before = await dockTerminals(page);
        await dock.locator('[data-action="dock-add"]').click(WAIT);
        await page.locator('[data-action="dock-new-terminal"]').click(WAIT);
        const sessionId = await newDockTerminal(page, before);
        await waitForRow(page, sessionId, /[$#]$/, { timeoutMs: 60_000 });
        await typeLine(page, sessionId, "echo side-$((6*7)); echo $$ > side.pid");
        await waitForRow(page, sessionId, /^side-42$/, { timeoutMs: 60_000 });
        const pidFile = path.join(folder, "side.pid");
        const pid = await waitUntil(() => (fs.existsSync(pidFile) && /^\d+\n$/.test(fs.readFileSync(pidFile, "utf8")) ? Number(fs.readFileSync(pidFile, "utf8")) : undefined), {
            timeoutMs: 60_000,
            what: "the side shell's pid",
        });
        assert.ok(alive(pid), "the side shell runs");

        // A file from the picker opens in the dock, then as a kept workspace tab; the dock goes
        // back to the task monitor.
        await dock.locator('[data-action="dock-add"]').click(WAIT);
        await page.locator('[data-action="dock-open-file"]').click(WAIT);
        await page.locator("[data-dock-file-picker] input").fill("notes", WAIT);
        const notes = path.join(folder, "notes.md");
        await page.locator(`[data-dock-picker-file="${notes}"]`).click(WAIT);
        await dock.locator(`[data-dock-tab="dock-file:${notes}"][data-dock-preview="true"]`).waitFor(WAIT);
        await dock.locator(`[data-dock-file="${notes}"]`).waitFor(WAIT);
        await dock.locator('[data-action="dock-open-in-workspace"]').click(WAIT);
        await page.locator(`.mivora-tab-bar [data-tab-id="file:${notes}"][data-kind="file"]:not([data-preview])`).waitFor(WAIT);
        await page.locator('[data-auxiliary-dock="open"][data-dock-kind="task-monitor"]').waitFor(WAIT);
        await dock.locator(`[data-dock-tab="dock-file:${notes}"]`).waitFor({ state: "detached", timeout: 60_000 });

        // Closing the live terminal asks; cancelling keeps it, confirming ends its shell.
        const close = dock.locator(`[data-dock-close="${sessionId}"]`);
        await close.click(WAIT);
        const question = page.locator(".ant-modal-confirm");
        await question.waitFor(WAIT);
        await question.locator(".ant-modal-confirm-btns .ant-btn").first().click(WAIT);
        await question.waitFor({ state: "detached", timeout: 60_000 });
        assert.ok((await dockTerminals(page)).includes(sessionId), "a cancelled close keeps the tab");
        assert.ok(alive(pid), "and its shell");

        await close.click(WAIT);
        await question.waitFor(WAIT);
        await question.locator(".ant-modal-confirm-btns .ant-btn-dangerous").click(WAIT);
        await waitUntil(async () => ((await dockTerminals(page)).includes(sessionId) ? undefined : true), { timeoutMs: 60_000, what: "the side terminal's tab to close" });
        await waitUntil(() => (alive(pid) ? undefined : true), { timeoutMs: 60_000, what: "the side shell to end" });
    });

    test("asking an agent about the conflict starts it as a task in the dock", async () => {
        await page.locator('.mivora-sidebar-tab[data-section="git"]').click(WAIT);
        await page.locator('[data-git-conflict-banner="conflicts"]').waitFor(WAIT);
        await page.locator('[data-action="git-conflict-ask-agent"]').click(WAIT);
        const prompt = page.locator("textarea[data-git-conflict-agent-prompt]");
        await prompt.waitFor(WAIT);
        const ok = page.locator(".ant-modal-footer .ant-btn-primary");
        await waitUntil(async () => ((await ok.isEnabled()) ? true : undefined), { timeoutMs: 60_000, what: "an installed agent to ask" });
        const before = await dockTerminals(page);
        await ok.click(WAIT);
        await prompt.waitFor({ state: "hidden", timeout: 60_000 });

        const dock = page.locator(DOCK);
        await dock.waitFor(WAIT);
        const sessionId = await newDockTerminal(page, before);
        await dock.locator(`[data-dock-tab="${sessionId}"][data-dock-tab-kind="task"]`).waitFor(WAIT);
        await waitForRow(page, sessionId, /fake-(claude|codex): ready/, { timeoutMs: 60_000 });
        assert.equal(await page.locator(`.mivora-tab-bar [data-tab-id="${sessionId}"]`).count(), 0, "the task has no workspace tab");
    });
});

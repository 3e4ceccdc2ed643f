// The git panel's remote half end to end, against remotes on this machine only: a clone from a
// loopback `git daemon`, a commit pushed from the panel, a rejected push shown with git's own
// error lines, a branch created and switched to from the branch list, the graph scrolled to its
// second page with a commit's file opened as a diff tab, and a clone started from the dialog.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openFromLauncher, startMivora, stopMivoraKeepingLog, waitUntil, windowLines } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const ENV = { ...process.env, GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "E2E", GIT_AUTHOR_EMAIL: "e2e@example.invalid", GIT_COMMITTER_NAME: "E2E", GIT_COMMITTER_EMAIL: "e2e@example.invalid" };

function git(cwd, ...args) {
    const run = spawnSync("git", args, { cwd, encoding: "utf8", env: ENV });
    assert.equal(run.status, 0, `git ${args.join(" ")}: ${run.stderr}`);
    return run.stdout;
}

function freePort() {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

describe("git remotes", () => {
    let app;
    let browser;
    let daemon;
    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
    });
    after(async () => {
        daemon?.kill("SIGTERM");
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "git_remote.log");
    });

    test("clone, push, a rejected push, branches and the graph's second page", TIMEOUT, async () => {
        const root = app.dirs.root;
        const served = path.join(root, "served");
        fs.mkdirSync(served);
        const origin = path.join(served, "origin.git");
        git(root, "init", "-q", "--bare", "-b", "main", origin);
        // 130 commits through fast-import, so that the graph has a second page.
        const seed = path.join(root, "seed");
        git(root, "init", "-q", "-b", "main", seed);
        let script = "";
        for (let i = 1; i <= 130; i++) {
            const body = `${i}\n`;
            script += `commit refs/heads/main\ncommitter E2E <e2e@example.invalid> ${1_000_000 + i} +0000\ndata 5\nc${String(i).padStart(3, "0")}\nM 100644 inline a.txt\ndata ${body.length}\n${body}\n`;
        }
        const imported = spawnSync("git", ["fast-import", "--quiet"], { cwd: seed, input: script, env: ENV });
        assert.equal(imported.status, 0, String(imported.stderr));
        git(seed, "push", "-q", origin, "main");

        const port = await freePort();
        daemon = spawn("git", ["daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", `--port=${port}`, `--base-path=${served}`, "--enable=receive-pack", served], { env: ENV, stdio: "ignore" });
        await waitUntil(() => new Promise((resolve) => {
            const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
            socket.on("error", () => resolve(undefined));
        }), { timeoutMs: 60_000, what: "git daemon listening" });

        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        const projects = path.join(root, "projects");
        fs.mkdirSync(projects);
        const started = await invokeInPage(launcher, "git_clone_repository", { remoteUrl: `git://127.0.0.1:${port}/origin.git`, parentDirectory: projects, directoryName: "work", branch: null, shallow: false });
        const folder = path.join(projects, "work");
        assert.ok(started.ok, started.error);
        assert.equal(started.value.projectPath, folder);
        await waitUntil(() => (fs.existsSync(path.join(folder, "a.txt")) && git(folder, "status", "--porcelain") === "" ? true : undefined), { timeoutMs: 60_000, what: "the clone" });
        git(folder, "config", "user.name", "E2E");
        git(folder, "config", "user.email", "e2e@example.invalid");

        const { page } = await openFromLauncher(app, browser, launcher, folder, "current_window");
        await page.locator('.mivora-sidebar-tab[data-section="git"]').click();
        await page.locator('[data-git-panel="repo"]').waitFor({ timeout: 60_000 });

        // Commit from the panel, then push.
        fs.writeFileSync(path.join(folder, "b.txt"), "mine\n");
        await page.locator('[data-git-row="b.txt"]').waitFor({ timeout: 60_000 });
        const message = page.locator("textarea[data-git-commit-message]");
        await message.fill("from the panel");
        await message.press("Control+Enter");
        await page.locator(".ant-modal-confirm .ant-btn-primary").click();
        await waitUntil(() => (git(folder, "log", "-1", "--format=%s").trim() === "from the panel" ? true : undefined), { timeoutMs: 60_000, what: "the commit" }).catch(async (error) => {
            // Say what the window showed: a toast names a refused or failed commit.
            const toasts = await page.locator(".mivora-toast").allTextContents().catch(() => []);
            const box = await message.inputValue().catch(() => "?");
            throw new Error(`${error.message}; toasts: ${JSON.stringify(toasts)}; message box: ${JSON.stringify(box)}; status: ${JSON.stringify(git(folder, "status", "--porcelain"))}`);
        });
        await page.locator('[data-action="git-push"]').click();
        await waitUntil(() => (git(origin, "log", "-1", "--format=%s", "main").trim() === "from the panel" ? true : undefined), { timeoutMs: 60_000, what: "the push" });

        // Someone else pushes first: the panel's push is rejected and says so in git's words.
        git(seed, "fetch", "-q", origin, "main");
        git(seed, "reset", "-q", "--hard", "FETCH_HEAD");
        fs.writeFileSync(path.join(seed, "c.txt"), "theirs\n");
        git(seed, "add", "c.txt");
        git(seed, "commit", "-q", "-m", "theirs");
        git(seed, "push", "-q", origin, "HEAD:main");
        fs.writeFileSync(path.join(folder, "d.txt"), "more\n");
        git(folder, "add", "d.txt");
        git(folder, "commit", "-q", "-m", "local only");
        await page.locator('[data-action="git-push"]').click();
        await page.getByText(/failed to push some refs/).first().waitFor({ timeout: 60_000 });

        // Create a branch and switch to it from the branch list.
        await page.locator('[data-action="git-branches"]').click();
        await page.locator("[data-git-new-branch]").fill("topic");
        await page.locator('[data-action="git-create-branch"]').click();
        await page.locator('[data-git-branch-row="topic"] [data-action="git-switch-branch"]').click();
        await waitUntil(() => (git(folder, "rev-parse", "--abbrev-ref", "HEAD").trim() === "topic" ? true : undefined), { timeoutMs: 60_000, what: "the switch" });

        // The graph: scrolling to its end loads the second page; a commit's file opens before and after.
        const graph = page.locator("[data-git-graph]");
        await waitUntil(async () => ((await page.locator("[data-git-commit]").count()) >= 100 ? true : undefined), { timeoutMs: 60_000, what: "the first page" });
        await graph.evaluate((box) => { box.scrollTop = box.scrollHeight; box.dispatchEvent(new Event("scroll")); });
        await waitUntil(async () => ((await page.locator("[data-git-commit]").count()) >= 132 ? true : undefined), { timeoutMs: 60_000, what: "the second page" });
        const row = page.locator("[data-git-commit]").nth(110);
        await row.scrollIntoViewIfNeeded();
        await row.click();
        await page.locator('[data-git-commit-file="a.txt"]').click();
        await page.locator('[data-git-diff][data-content-kind="text"]').first().waitFor({ timeout: 60_000 });

        // A second clone through the switcher's dialog: its progress, then the cloned project opens.
        // The branch list's popover may still be open and take the first click; open until the entry shows.
        const cloneEntry = page.locator('[data-action="switcher-clone-repository"]');
        await waitUntil(async () => {
            if (await cloneEntry.isVisible()) return true;
            await page.keyboard.press("Escape");
            await page.locator('[data-action="project-switcher"]').click();
            await cloneEntry.waitFor({ state: "visible", timeout: 5_000 }).catch(() => {});
            return (await cloneEntry.isVisible()) ? true : undefined;
        }, { timeoutMs: 60_000, what: "the switcher's clone entry" });
        await cloneEntry.click();
        const dialog = page.locator('[data-dialog="git-clone"]');
        await dialog.locator('input[name="cloneUrl"]').fill(`git://127.0.0.1:${port}/origin.git`);
        await dialog.locator('input[name="cloneLocation"]').fill(projects);
        assert.equal(await dialog.locator('input[name="cloneName"]').inputValue(), "origin");
        await dialog.locator('input[name="cloneName"]').fill("second");
        await dialog.locator('[data-action="clone-start"]').click();
        const second = path.join(projects, "second");
        await waitUntil(() => (fs.existsSync(path.join(second, "a.txt")) ? true : undefined), { timeoutMs: 60_000, what: "the dialog's clone" });
        // The finished clone opens as a project: here, or in a new window, or after a choice (answered "this window").
        const windowsBefore = windowLines(app).length;
        let answered = false;
        await waitUntil(async () => {
            if (windowLines(app).length > windowsBefore) return true;
            if ((await page.locator(`[data-project-path="${second}"]`).count()) > 0) return true;
            const choice = page.locator('[data-dialog="project-open-choice"]');
            if (!answered && (await choice.count()) > 0 && (await choice.isVisible())) {
                await choice.locator('[data-action="open-current-window"]').click();
                answered = true;
            }
            return undefined;
        }, { timeoutMs: 90_000, intervalMs: 100, what: "the cloned project to open" });
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });
});

// The git panel end to end: a file changed on disk appears in the changes list through the
// watcher, one hunk is staged from its diff tab, and a commit from the commit box empties the
// lists and the count on the sidebar's git tab.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openFromLauncher, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

function git(cwd, ...args) {
    const run = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" } });
    assert.equal(run.status, 0, `git ${args.join(" ")}: ${run.stderr}`);
    return run.stdout;
}

function lines(from, to) {
    let text = "";
    for (let i = from; i <= to; i++) text += `line ${i}\n`;
    return text;
}

describe("git panel", () => {
    let app;
    let browser;
    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "git_panel.log");
    });

    test("a change on disk appears, a hunk is staged from the diff tab, and a commit empties the lists", TIMEOUT, async () => {
        const folder = path.join(app.dirs.root, "repo");
        fs.mkdirSync(folder, { mode: 0o700 });
        git(folder, "init", "-q", "-b", "main");
        git(folder, "config", "user.name", "E2E");
        git(folder, "config", "user.email", "e2e@example.invalid");
        fs.writeFileSync(path.join(folder, "a.txt"), lines(1, 30));
        git(folder, "add", "a.txt");
        git(folder, "commit", "-q", "-m", "base");

        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        const { page } = await openFromLauncher(app, browser, launcher, folder, "current_window");
        await page.locator('.mivora-sidebar-tab[data-section="git"]').click();
        await page.locator('[data-git-panel="repo"]').waitFor({ timeout: 60_000 });

        // Two separate changes; the watcher (or the poll) brings the file into the list.
        const changed = lines(1, 30).replace("line 2\n", "line two\n").replace("line 28\n", "line twenty-eight\n");
        fs.writeFileSync(path.join(folder, "a.txt"), changed);
        const row = page.locator('[data-git-row="a.txt"][data-staged="false"]');
        await row.waitFor({ timeout: 60_000 });
        await page.locator("[data-git-change-count]").filter({ hasText: "1" }).waitFor({ timeout: 60_000 });

        // The diff tab lists both hunks; staging the second stages it alone.
        await row.click();
        const hunks = page.locator('[data-git-hunk] [data-action="git-stage-hunk"]');
        await waitUntil(async () => ((await hunks.count()) === 2 ? true : undefined), { timeoutMs: 60_000, what: "two hunks in the diff tab" });
        await hunks.nth(1).click();
        await waitUntil(() => (git(folder, "diff", "--cached").includes("+line twenty-eight") ? true : undefined), { timeoutMs: 60_000, what: "the second hunk staged" });
        assert.ok(!git(folder, "diff", "--cached").includes("line two"), "the first hunk stays unstaged");
        await page.locator('[data-git-row="a.txt"][data-staged="true"]').waitFor({ timeout: 60_000 });

        // Commit what is staged with Ctrl+Enter in the message field.
        const message = page.locator("textarea[data-git-commit-message]");
        await message.fill("stage one hunk");
        await message.press("Control+Enter");
        await waitUntil(() => (git(folder, "log", "-1", "--format=%s").trim() === "stage one hunk" ? true : undefined), { timeoutMs: 60_000, what: "the commit" });
        await page.locator('[data-git-row="a.txt"][data-staged="true"]').waitFor({ state: "detached", timeout: 60_000 });

        // Discarding the rest (after the confirmation) empties the lists and the count.
        await page.locator('[data-git-row="a.txt"][data-staged="false"]').click({ button: "right" });
        await page.locator(".ant-dropdown-menu-item-danger").filter({ hasText: /放弃更改|Discard changes/ }).click();
        await page.locator(".ant-modal-confirm .ant-btn-primary").click();
        await page.locator("[data-git-row]").first().waitFor({ state: "detached", timeout: 60_000 });
        await page.locator("[data-git-change-count]").waitFor({ state: "detached", timeout: 60_000 });
        assert.equal(git(folder, "status", "--porcelain"), "");
        assert.equal(fs.readFileSync(path.join(folder, "a.txt"), "utf8"), lines(1, 30).replace("line 28\n", "line twenty-eight\n"));
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });
});

// Conflicts and generated commit messages end to end: a merge that stops with two conflicting
// blocks is resolved from the banner through the resolver (one block each way), staged and
// continued; a fake Claude on PATH writes the commit message into the commit box, and a failing
// one shows its classified toast.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openFromLauncher, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };

function git(cwd, ...args) {
    const run = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" } });
    return { status: run.status, out: run.stdout, err: run.stderr };
}
function gitOk(cwd, ...args) {
    const run = git(cwd, ...args);
    assert.equal(run.status, 0, `git ${args.join(" ")}: ${run.err}`);
    return run.out;
}

function numbered(changes) {
    let text = "";
    for (let i = 1; i <= 12; i++) text += `${changes[i] ?? `line ${i}`}\n`;
    return text;
}

function newRepo(root, name) {
    const folder = path.join(root, name);
    fs.mkdirSync(folder, { mode: 0o700 });
    gitOk(folder, "init", "-q", "-b", "main");
    gitOk(folder, "config", "user.name", "E2E");
    gitOk(folder, "config", "user.email", "e2e@example.invalid");
    gitOk(folder, "config", "commit.gpgsign", "false");
    return folder;
}

// A fake Claude: `--version` answers a version; a text run records its arguments and answers
// with the text of the file "answer" beside it, or fails as the file "fail" says.
function writeFakeClaude(dir) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const script = path.join(dir, "claude");
    fs.writeFileSync(
        script,
        [
            "#!/bin/sh",
            'here="$(dirname "$0")"',
            'if [ "$1" = "--version" ]; then echo "2.0.0 (Claude Code)"; exit 0; fi',
            'printf "%s\\n" "$@" > "$here/argv"',
            'cat > "$here/stdin"',
            'if [ -f "$here/fail" ]; then cat "$here/fail" >&2; exit 1; fi',
            'cat "$here/answer"',
            "",
        ].join("\n"),
        { mode: 0o700 },
    );
    return dir;
}

describe("git conflicts and generated messages", () => {
    let app;
    let browser;
    let fakeDir;
    const shared = {};
    before(async () => {
        fakeDir = path.join(fs.mkdtempSync("/tmp/mivora-fake-claude-"), "bin");
        writeFakeClaude(fakeDir);
        app = await startMivora({ env: { PATH: `${fakeDir}:${process.env.PATH}` } });
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "git_conflicts.log");
        if (fakeDir) fs.rmSync(path.dirname(fakeDir), { recursive: true, force: true });
    });

    test("a merge conflict is resolved block by block in the resolver, staged and continued", TIMEOUT, async () => {
        const folder = newRepo(app.dirs.root, "merge-repo");
        fs.writeFileSync(path.join(folder, "f.txt"), numbered({}));
        gitOk(folder, "add", "f.txt");
        gitOk(folder, "commit", "-q", "-m", "base");
        gitOk(folder, "checkout", "-q", "-b", "topic");
        fs.writeFileSync(path.join(folder, "f.txt"), numbered({ 2: "theirs two", 10: "theirs ten" }));
        gitOk(folder, "commit", "-q", "-am", "theirs");
        gitOk(folder, "checkout", "-q", "main");
        fs.writeFileSync(path.join(folder, "f.txt"), numbered({ 2: "ours two", 10: "ours ten" }));
        gitOk(folder, "commit", "-q", "-am", "ours");
        assert.notEqual(git(folder, "merge", "topic").status, 0, "the merge stops with conflicts");

        // Claude is the default agent for the second test; the page reads its settings afresh.
        const launcher = await browser.newPage();
        await launcher.goto(app.url);
        await launcher.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined, null, WAIT);
        const settings = await invokeInPage(launcher, "get_persistent_settings", {});
        assert.ok(settings.ok, settings.error);
        const saved = await invokeInPage(launcher, "save_persistent_settings", { settings: { ...settings.value, defaultAgentId: "claude" }, changedFields: ["defaultAgentId"] });
        assert.ok(saved.ok, saved.error);
        await launcher.reload();
        const { page } = await openFromLauncher(app, browser, launcher, folder, "current_window");
        shared.page = page;
        shared.folder = folder;
        await page.locator('.mivora-sidebar-tab[data-section="git"]').click();
        await page.locator('[data-git-conflict-banner="conflicts"]').waitFor(WAIT);
        // Asking an agent prefills the prompt with the conflicted paths as JSON.
        await page.locator('[data-action="git-conflict-ask-agent"]').click();
        const prompt = page.locator("textarea[data-git-conflict-agent-prompt]");
        await prompt.waitFor(WAIT);
        assert.ok((await prompt.inputValue()).includes('["f.txt"]'), await prompt.inputValue());
        await page.locator(".ant-modal-footer .ant-btn").first().click();
        await prompt.waitFor({ state: "hidden", timeout: 60_000 });

        await page.locator('[data-git-conflict-file="f.txt"] [data-action="git-conflict-open-resolver"]').click();

        const resolver = page.locator('[data-conflict-resolver="open"][data-conflict-file="f.txt"]');
        await resolver.waitFor(WAIT);
        await resolver.locator("[data-conflict-position]").filter({ hasText: "1 / 2" }).waitFor(WAIT);
        await resolver.locator("[data-conflict-markers]").waitFor(WAIT);
        assert.equal(await resolver.locator('[data-action="conflict-stage"]').isDisabled(), true, "staging waits for the markers");

        // The result is the text editor; its marker lines are marked.
        const editor = resolver.locator('[data-conflict-result] .app-monaco-editor[data-ready="true"]');
        await editor.waitFor(WAIT);
        await editor.locator(".mivora-conflict-marker-line").first().waitFor(WAIT);
        const position = (text) => resolver.locator("[data-conflict-position]").filter({ hasText: text }).waitFor(WAIT);
        const markers = resolver.locator("[data-conflict-markers]");

        // The first block takes our side, the second (now the only one) theirs.
        await resolver.locator('[data-action="conflict-block-ours"]').click();
        await position("1 / 1");
        await resolver.locator('[data-action="conflict-block-theirs"]').click();
        await markers.waitFor({ state: "detached", timeout: 60_000 });

        // In the editor one Ctrl+Z takes back one block choice (the last one), a second the other;
        // redoing both brings the resolved text back.
        await editor.locator(".view-lines").click();
        await page.keyboard.press("Control+z");
        await markers.waitFor(WAIT);
        await position("1 / 1");
        await page.keyboard.press("Control+z");
        await position("1 / 2");
        assert.equal(await resolver.locator('[data-action="conflict-stage"]').isDisabled(), true, "staging waits for the markers again");
        await page.keyboard.press("Control+y");
        await position("1 / 1");
        await page.keyboard.press("Control+y");
        await markers.waitFor({ state: "detached", timeout: 60_000 });

        const expected = numbered({ 2: "ours two", 10: "theirs ten" });
        // The editor draws each line with its place from the top; spaces come out as no-break spaces.
        const shownText = () =>
            editor.locator(".view-lines").evaluate((lines) =>
                [...lines.querySelectorAll(".view-line")]
                    .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
                    .map((line) => line.textContent.replace(/\u00a0/g, " "))
                    .join("\n"),
            );
        await waitUntil(async () => ((await shownText()) === expected ? true : undefined), {
            timeoutMs: 60_000,
            what: "the result with both blocks resolved in the editor",
        });

        await resolver.locator('[data-action="conflict-stage"]').click();
        await waitUntil(() => (gitOk(folder, "ls-files", "-u") === "" ? true : undefined), { timeoutMs: 60_000, what: "the conflict staged" });
        assert.equal(fs.readFileSync(path.join(folder, "f.txt"), "utf8"), expected);
        await page.locator('[data-conflict-resolver="resolved"]').waitFor(WAIT);

        const proceed = page.locator('[data-git-conflict-banner="ready"] [data-action="git-continue-operation"]');
        await proceed.waitFor(WAIT);
        await proceed.click();
        await waitUntil(() => (!fs.existsSync(path.join(folder, ".git", "MERGE_HEAD")) ? true : undefined), { timeoutMs: 60_000, what: "the merge concluded" });
        assert.equal(gitOk(folder, "log", "-1", "--format=%P").trim().split(" ").length, 2, "a merge commit");
        assert.equal(gitOk(folder, "show", "HEAD:f.txt"), expected);
        await page.locator("[data-git-conflict-banner]").waitFor({ state: "detached", timeout: 60_000 });
    });

    test("a fake Claude writes the commit message, and a failing one shows its kind", TIMEOUT, async () => {
        const { page, folder } = shared;
        assert.ok(page, "the project page of the first test");
        fs.appendFileSync(path.join(folder, "f.txt"), 'echo $(touch pwned) "quoted"\n');
        fs.writeFileSync(path.join(fakeDir, "answer"), "```\nfeat: answer from the fake agent\n```\n");
        await page.locator('[data-git-row="f.txt"]').first().waitFor(WAIT);

        const message = page.locator("textarea[data-git-commit-message]");
        const generate = page.locator('[data-action="git-generate-commit-message"] button').first();
        await generate.click();
        await waitUntil(async () => ((await message.inputValue()) === "feat: answer from the fake agent" ? true : undefined), {
            timeoutMs: 60_000,
            what: "the generated message in the commit box",
        });
        const argv = fs.readFileSync(path.join(fakeDir, "argv"), "utf8").split("\n");
        assert.deepEqual(argv.slice(0, 8), ["-p", "--output-format", "text", "--max-turns", "8", "--tools", "", "--strict-mcp-config"]);
        assert.ok(fs.readFileSync(path.join(fakeDir, "stdin"), "utf8").includes('+echo $(touch pwned) "quoted"'));
        assert.equal(fs.existsSync(path.join(folder, "pwned")), false);

        fs.writeFileSync(path.join(fakeDir, "fail"), "Error: not logged in. Please run /login\n");
        await generate.click();
        await page.locator(".mivora-toast-error").filter({ hasText: /智能体未登录或密钥无效|not logged in or its key is invalid/ }).waitFor(WAIT);
        assert.equal(await message.inputValue(), "feat: answer from the fake agent", "a failure keeps the message");
        fs.rmSync(path.join(fakeDir, "fail"));
    });
});

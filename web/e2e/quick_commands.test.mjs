// Quick commands and the command library end to end, against the real executable: a quick command
// made in the title bar's editor is stored with the project and runs in the bottom runner (a
// heredoc, exit code 3); a ninth run replaces the oldest finished tab; finished runs kept hidden
// are archived and come back when shown; a launcher opens its terminals; Ctrl+J toggles the
// runner; a library command that came with the repository asks first, showing its text, and its
// test run shows the output.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, openSettingsPanel, startMivora, stopMivoraKeepingLog, terminalSessionIds, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const PANEL = '[data-view="settings"]';

describe("quick commands and the command library", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let folder;

    before(async () => {
        app = await startMivora({ env: { SHELL: "/bin/bash" } });
        browser = await launchBrowser();
        ({ page, folder } = await openNewProject(app, browser, "quick"));
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "quick-commands");
    });

    /** Adds commands to the project's quick-command file (as if they came with the repository). */
    function addProjectCommands(commands) {
        const file = path.join(folder, ".mivora", "quick-commands.json");
        const stored = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : { version: 1, commands: [] };
        stored.commands.push(...commands.map(({ id, label, command }) => ({ id, label, action: "terminal-command", command, appendEnter: true })));
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, JSON.stringify(stored, null, 2));
    }

    /** Runs a quick command from the title bar's menu, answering the first-run question, and waits
     * for its tab to finish with `status`. */
    async function runFromMenu(id, status = "success") {
        const trigger = page.locator("[data-quick-command-trigger]");
        const item = page.locator(`[data-quick-command-item="${id}"]`);
        await waitUntil(
            async () => {
                if ((await item.count()) > 0 && (await item.isVisible())) return true;
                // The menu reloads when the window gets the focus.
                await page.evaluate(() => window.dispatchEvent(new Event("focus")));
                if ((await page.locator("[data-quick-command-menu]").count()) === 0 || !(await page.locator("[data-quick-command-menu]").isVisible())) await trigger.click();
                return undefined;
            },
            { timeoutMs: 60_000, intervalMs: 500, what: `quick command ${id} in the menu` },
        );
        await item.click();
        const finished = page.locator(`[data-runner-tab="${id}"][data-runner-status="${status}"]`);
        await waitUntil(
            async () => {
                if ((await finished.count()) > 0) return true;
                const confirm = page.locator(".ant-modal-confirm .ant-modal-confirm-btns button.ant-btn-primary");
                if ((await confirm.count()) > 0 && (await confirm.first().isVisible())) await confirm.first().click().catch(() => undefined);
                return undefined;
            },
            { timeoutMs: 60_000, intervalMs: 250, what: `run ${id} to end with ${status}` },
        );
    }

    const runnerTabIds = () => page.locator("[data-runner-tab]").evaluateAll((tabs) => tabs.map((tab) => tab.getAttribute("data-runner-tab")));

    test("a quick command made in the editor runs in the runner with its exit code", async () => {
        const trigger = page.locator("[data-quick-command-trigger]");
        await trigger.waitFor(WAIT);
        await trigger.click();
        await page.locator('[data-quick-command-menu] [data-quick-command-action="add"]').click();
        const editor = page.locator('[data-quick-command-editor="add"]');
        await editor.waitFor(WAIT);
        await editor.getByLabel("label", { exact: true }).fill("Heredoc");
        await editor.getByLabel("command", { exact: true }).fill("cat <<'EOF'\nfrom a heredoc $HOME\nEOF\nexit 3");
        await page.locator(".ant-modal-footer button.ant-btn-primary").click();
        await editor.waitFor({ state: "detached", ...WAIT });

        const file = path.join(folder, ".mivora", "quick-commands.json");
        const stored = await waitUntil(() => (fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : undefined), { timeoutMs: 60_000, what: "the project file" });
        assert.equal(stored.version, 1);
        assert.equal(stored.commands[0].label, "Heredoc");
        const id = stored.commands[0].id;

        // The menu reloads on the update event; wait for the item, then run it.
        await waitUntil(
            async () => {
                if ((await page.locator(`[data-quick-command-item="${id}"]`).count()) > 0) return true;
                if ((await page.locator("[data-quick-command-menu]").count()) === 0 || !(await page.locator("[data-quick-command-menu]").isVisible())) await trigger.click();
                return undefined;
            },
            { timeoutMs: 60_000, intervalMs: 500, what: "the new quick command in the menu" },
        );
        await page.locator(`[data-quick-command-item="${id}"]`).click();

        const tab = page.locator(`[data-runner-tab="${id}"]`);
        await tab.waitFor(WAIT);
        await page.locator(`[data-runner-tab="${id}"][data-runner-status="error"][data-runner-exit="3"]`).waitFor(WAIT);
        const sessionId = await page.locator(`[data-runner-view="${id}"] [data-mivora-terminal]`).getAttribute("data-session-id");
        await waitForRow(page, sessionId, /^from a heredoc \$HOME$/, { timeoutMs: 60_000 });
        assert.deepEqual(page.errors ?? [], []);
    });

    test("a ninth run replaces the oldest finished tab; multi-line commands run as written", async () => {
        const commands = Array.from({ length: 9 }, (_, n) => ({ id: `r${n + 1}`, label: `Run ${n + 1}`, command: `echo done-${n + 1}` }));
        commands[0].command = "if true; then\n  echo done-1\nfi";
        addProjectCommands(commands);
        const before = await runnerTabIds();
        let replaced = null;
        let ninth = null;
        for (const { id } of commands) {
            const tabs = await runnerTabIds();
            if (tabs.length === 8) {
                // Every tab has finished: the first one goes.
                replaced = tabs[0];
                ninth = id;
            }
            await runFromMenu(id);
            if (ninth !== null) break;
        }
        assert.notEqual(replaced, null, `tabs before: ${JSON.stringify(before)}`);
        await waitUntil(async () => ((await runnerTabIds()).includes(replaced) ? undefined : true), { timeoutMs: 60_000, what: `tab ${replaced} replaced` });
        const after = await runnerTabIds();
        assert.equal(after.length, 8, JSON.stringify(after));
        assert.equal(after[0], ninth, JSON.stringify(after));
        const sessionId = await page.locator('[data-runner-tab="r1"]').getAttribute("data-runner-session");
        await page.locator('[data-runner-tab="r1"]').click();
        await waitForRow(page, sessionId, /^done-1$/, { timeoutMs: 60_000 });
    });

    test("a hidden finished run is archived and restored when shown", async () => {
        // Eight finished runs, one shown: more than two wait hidden, so the oldest are archived at once.
        await page.locator('[data-runner-tab="r2"]').click();
        const archived = page.locator('[data-runner-view="r4"] [data-runner-archive="archived"]');
        await archived.waitFor({ state: "attached", ...WAIT });
        assert.equal(await page.locator('[data-runner-view="r4"] [data-mivora-terminal]').count(), 0);
        const sessionId = await page.locator('[data-runner-tab="r4"]').getAttribute("data-runner-session");
        await page.locator('[data-runner-tab="r4"]').click();
        await page.locator(`[data-runner-view="r4"] [data-mivora-terminal][data-session-id="${sessionId}"]`).waitFor(WAIT);
        await waitForRow(page, sessionId, /^done-4$/, { timeoutMs: 60_000 });
        assert.equal(await page.locator('[data-runner-view="r4"] [data-runner-archive-error]').getAttribute("data-runner-archive-error"), "");
    });

    test("log lines are coloured in the runner while colouring is on", async () => {
        addProjectCommands([{ id: "log", label: "Log", command: "printf '%s\\n' 'starting' '2026-03-04 10:11:12 [main] WARN slow start' 'plain line'" }]);
        await runFromMenu("log");
        const sessionId = await page.locator('[data-runner-tab="log"]').getAttribute("data-runner-session");
        await waitForRow(page, sessionId, /^2026-03-04 10:11:12 \[main\] WARN slow start$/, { timeoutMs: 60_000 });
        // The DOM renderer marks a yellow foreground with its palette class. (The first line of a
        // command's output may carry the shell's prompt marks and is left alone: it is not plain.)
        const classes = await page.evaluate((selector) => {
            const row = [...document.querySelectorAll(`${selector} .xterm-rows > div`)].find((r) => (r.textContent ?? "").replace(/\u00a0/g, " ").trimEnd().endsWith("WARN slow start"));
            return row === undefined ? null : [...row.querySelectorAll("span")].map((span) => span.className);
        }, `[data-mivora-terminal][data-session-id="${sessionId}"]`);
        assert.ok(classes !== null && classes.some((name) => name.includes("xterm-fg-3")), JSON.stringify(classes));
    });

    test("Ctrl+J closes and opens the runner", async () => {
        await page.locator('[data-bottom-runner="open"]').waitFor(WAIT);
        await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
        await page.keyboard.press("Control+j");
        await page.locator('[data-bottom-runner="closed"]').waitFor({ state: "attached", ...WAIT });
        await page.keyboard.press("Control+j");
        await page.locator('[data-bottom-runner="open"]').waitFor(WAIT);
    });

    test("a launcher opens its terminals in their folders with their commands", async () => {
        fs.mkdirSync(path.join(folder, "sub dir"), { recursive: true });
        const launchers = {
            version: 1,
            launchers: [
                {
                    id: "pair",
                    name: "Pair",
                    terminals: [
                        { title: "alpha", directory: ".", command: "echo alpha-ready" },
                        { title: "beta", directory: "sub dir", command: "echo \"beta in $(basename \"$PWD\")\"" },
                    ],
                },
            ],
        };
        fs.writeFileSync(path.join(folder, ".mivora", "launchers.json"), `${JSON.stringify(launchers, null, 2)}\n`);
        const before = new Set(await terminalSessionIds(page));
        await page.locator("[data-launcher-trigger]").click();
        await page.locator('[data-launcher-item="pair"]').click();
        // Not written in this application: it shows the commands and asks first.
        const confirm = page.locator(".ant-modal-confirm");
        await confirm.waitFor(WAIT);
        assert.match(await confirm.textContent(), /echo alpha-ready/);
        await confirm.locator(".ant-modal-confirm-btns button.ant-btn-primary").click();
        const opened = await waitUntil(
            async () => {
                const ids = (await terminalSessionIds(page)).filter((id) => !before.has(id));
                return ids.length >= 2 ? ids : undefined;
            },
            { timeoutMs: 60_000, what: "two new terminals" },
        );
        assert.equal(opened.length, 2);
        // Each shows its own output; only one tab is shown at a time, so look at each in turn.
        const seen = new Set();
        await waitUntil(
            async () => {
                for (const id of opened) {
                    const rows = await page.evaluate((selector) => [...document.querySelectorAll(`${selector} .xterm-rows > div`)].map((row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd()), `[data-mivora-terminal][data-session-id="${id}"]`);
                    if (rows.includes("alpha-ready")) seen.add("alpha");
                    if (rows.includes("beta in sub dir")) seen.add("beta");
                }
                if (seen.size === 2) return true;
                for (const title of ["alpha", "beta"]) {
                    const tab = page.getByRole("tab", { name: title }).first();
                    if (!seen.has(title) && (await tab.count()) > 0) await tab.click().catch(() => undefined);
                }
                return undefined;
            },
            { timeoutMs: 60_000, intervalMs: 500, what: `the launcher's output (seen ${[...seen]})` },
        );
    });

    test("a repository command asks first and test-runs from its page", async () => {
        const commands = path.join(folder, ".claude", "commands");
        fs.mkdirSync(commands, { recursive: true });
        fs.writeFileSync(path.join(commands, "hello.md"), "---\nshell: bash\nrequiresConfirm: false\n---\nprintf 'hello from %s\\n' ${projectName}\n");

        await openSettingsPanel(page);
        await page.locator(`${PANEL} [data-settings-page="commands"]`).first().click();
        const row = page.locator('[data-command="hello"]');
        await row.waitFor(WAIT);
        await row.click();
        await page.locator('[data-command-action="test"]').click();
        const confirm = page.locator(".ant-modal-confirm");
        await confirm.waitFor(WAIT);
        assert.match(await confirm.textContent(), /printf 'hello from %s/);
        await confirm.locator(".ant-modal-confirm-btns button.ant-btn-primary").click();
        const result = page.locator("[data-command-test-result]");
        await result.waitFor(WAIT);
        let shown = "";
        await waitUntil(
            async () => {
                shown = (await result.textContent()) ?? "";
                return shown.includes("hello from quick") ? true : undefined;
            },
            { timeoutMs: 60_000, what: "the test run's output" },
        ).catch((error) => assert.fail(`${error.message}: ${JSON.stringify(shown)}`));
        assert.match(await page.locator("[data-command-stdout]").textContent(), /^hello from quick\n?$/);
    });
});

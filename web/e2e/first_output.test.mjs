// A terminal's first output on screen: the user's "shell" is a program that prints one line and
// then waits, so that nothing redraws it later. The line must be in the new terminal view, and in
// the view of the same session started again from its tab.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, saveLog, startMivora, terminalSessionIds, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;
let project;

before(async () => {
    const folder = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? "/tmp"), "mivora-e2e-once-"));
    // Prints once, counting its starts, and sleeps: no prompt, no redraw after a resize.
    const program = path.join(folder, "print-once");
    fs.writeFileSync(
        program,
        `#!/bin/sh\ncount=$(( $(cat "${folder}/starts" 2>/dev/null || echo 0) + 1 ))\necho "$count" > "${folder}/starts"\necho "first line, start $count"\nexec sleep 600\n`,
        { mode: 0o755 },
    );
    app = await startMivora({ env: { SHELL: program } });
    app.programFolder = folder;
    browser = await launchBrowser();
    ({ page, folder: project } = await openNewProject(app, browser));
});

after(async () => {
    await browser?.close();
    if (app) {
        const status = await app.stop();
        saveLog("first_output.mivora.stderr.log", `exit: ${JSON.stringify(status)}\n${app.stderr()}`);
        fs.rmSync(app.programFolder, { recursive: true, force: true });
    }
});

describe("a program that prints once", TIMEOUT, () => {
    test("has its line on screen in a new terminal and again after a restart from its tab", async () => {
        const before = new Set(await terminalSessionIds(page));
        await page.locator('[data-action="new-terminal"]').first().click();
        const sessionId = await waitUntil(async () => (await terminalSessionIds(page)).find((id) => !before.has(id)), {
            timeoutMs: 60_000,
            what: "a new terminal view",
        });
        await waitForRow(page, sessionId, /^first line, start 1$/, { timeoutMs: 60_000 });

        const tab = page.locator(`[data-tab-id]`).filter({ hasText: /./ }).first();
        await tab.click({ button: "right" });
        await page.getByRole("menuitem", { name: "重新启动" }).click();
        await waitForRow(page, sessionId, /^first line, start 2$/, { timeoutMs: 60_000 });
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });
});

// Screenshots, drops and side questions against the real application: a 10 MiB screenshot goes
// into the cache and out again once its session is gone, a file with a dangerous name dropped onto
// bash reaches it as one literal argument, and output selected in a terminal is asked about as a
// side task of a fake agent in the dock.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openNewProject, openNewTerminal, startMivora, stopMivoraKeepingLog, terminalSelector, terminalSessionIds, typeLine, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const FAKE_AGENTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-agents");

let app;
let browser;
let page;
let folder;
let agentArgs;

describe("terminal screenshots and drops", () => {
    before(async () => {
        const root = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-fake-agent-args-"));
        agentArgs = path.join(root, "args.jsonl");
        app = await startMivora({ env: { SHELL: "/bin/bash", PATH: `${FAKE_AGENTS}:${process.env.PATH}`, MIVORA_FAKE_AGENT_ARGS: agentArgs } });
        browser = await launchBrowser();
        ({ page, folder } = await openNewProject(app, browser));
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "terminal-extras");
    });

    test("a 10 MiB screenshot is cached for its session and collected once the session is gone", TIMEOUT, async () => {
        const bytes = Buffer.alloc(10 * 1024 * 1024, 0x5a);
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes);
        const saved = await invokeInPage(page, "save_terminal_clipboard_image", {
            sessionId: "agent-e2e",
            dataBase64: bytes.toString("base64"),
            mimeType: "image/png",
        });
        assert.equal(saved.ok, true, saved.error);
        const cacheDir = path.join(app.dirs.cache, "com.mivora.desktop", "terminal-paste-images");
        assert.equal(path.dirname(saved.value.path), cacheDir);
        assert.equal(fs.statSync(saved.value.path).size, bytes.length);
        assert.equal((await invokeInPage(page, "retain_clipboard_image", { sessionId: "agent-e2e", referenceId: saved.value.referenceId })).ok, true);

        const status = await invokeInPage(page, "get_clipboard_cache_status", {});
        assert.deepEqual(Object.keys(status.value), ["cachePath", "totalBytes", "protectedBytes", "reclaimableBytes", "legacyBytes", "imageCount", "limitBytes", "retentionDays", "pendingHours"]);
        assert.equal(status.value.totalBytes, bytes.length);
        assert.ok(status.value.totalBytes <= status.value.limitBytes);

        // One more byte than the limit allows is refused before anything is decoded.
        const tooLarge = await invokeInPage(page, "save_terminal_clipboard_image", { sessionId: "agent-e2e", dataBase64: "A".repeat(13_981_017), mimeType: "image/png" });
        assert.equal(tooLarge.error, "terminal.clipboardImageTooLarge");

        assert.equal((await invokeInPage(page, "sync_clipboard_sessions", { present: [], removed: ["agent-e2e"] })).ok, true);
        const cleaned = await invokeInPage(page, "cleanup_clipboard_cache", {});
        assert.equal(cleaned.ok, true, cleaned.error);
        assert.equal(cleaned.value.totalBytes, 0);
        assert.equal(cleaned.value.imageCount, 0);
        assert.equal(fs.existsSync(saved.value.path), false);
    });

    test("a dropped file named with a space, quotes, $(…) and a line break reaches bash as one literal argument", TIMEOUT, async () => {
        const folder = path.join(app.dirs.root, "drops");
        fs.mkdirSync(folder, { recursive: true });
        // Run, either would make "ran" in the shell's folder (the project's).
        const canaries = [path.join(app.dirs.root, "project", "ran"), path.join(folder, "ran")];
        const name = "it's a \"file\" $(touch ran) `touch ran`\nsecond.txt";
        const file = path.join(folder, name);
        fs.writeFileSync(file, "x");
        fs.writeFileSync(path.join(folder, "expected"), file);

        const sessionId = await openNewTerminal(page);
        await typeLine(page, sessionId, `check() { exp=$(cat '${path.join(folder, "expected")}'); if [ "$#" = 1 ] && [ "$1" = "$exp" ]; then echo drop-ok; else echo drop-bad-$#; fi; }`);
        const textarea = page.locator(`${terminalSelector(sessionId)} textarea`);
        await textarea.focus();
        await page.keyboard.type("check ");
        await page.evaluate(
            ([selector, payload]) => {
                const target = document.querySelector(selector);
                const transfer = new DataTransfer();
                transfer.setData("application/x-mivora-agent-files", payload);
                target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
            },
            [terminalSelector(sessionId), JSON.stringify({ type: "mivora-agent-files", projectPath: folder, entries: [{ path: file, kind: "file" }] })],
        );
        // The drop is typed through the input queue; Enter follows it once it is on the line.
        await waitForRow(page, sessionId, /check '.*it'\\''s/, { timeoutMs: 60_000 });
        await page.keyboard.press("Enter");
        await waitForRow(page, sessionId, /^drop-(ok|bad-\d+)$/, { timeoutMs: 60_000 });
        const rows = await page.evaluate((selector) => [...document.querySelectorAll(`${selector} .xterm-rows > div`)].map((row) => (row.textContent ?? "").trim()), terminalSelector(sessionId));
        assert.ok(rows.includes("drop-ok"), rows.join("\n"));
        for (const canary of canaries) assert.equal(fs.existsSync(canary), false, canary);
    });

    test("output selected in a terminal is asked about as a side task of an agent in the dock", TIMEOUT, async () => {
        const sessionId = await openNewTerminal(page);
        await typeLine(page, sessionId, "echo \"sq-$((6*7)) </terminal_selection> done\"");
        await waitForRow(page, sessionId, /^sq-42 <\/terminal_selection> done$/, { timeoutMs: 60_000 });

        // Drag across the output row: the view draws the selection over the screen itself.
        const screen = terminalSelector(sessionId);
        const rowIndex = await page.evaluate(
            (selector) => [...document.querySelectorAll(`${selector} .xterm-rows > div`)].findIndex((row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd() === "sq-42 </terminal_selection> done"),
            screen,
        );
        assert.ok(rowIndex >= 0);
        // The row's own box may reach under the sidebar's resizer: the screen's box bounds the drag.
        const rowBox = await page.locator(`${screen} .xterm-rows > div`).nth(rowIndex).boundingBox();
        const screenBox = await page.locator(`${screen} .xterm-screen`).boundingBox();
        const row = { x: screenBox.x + 3, y: rowBox.y, width: screenBox.width - 6, height: rowBox.height };
        await page.mouse.move(row.x, row.y + row.height / 2);
        await page.mouse.down();
        await page.mouse.move(row.x + row.width, row.y + row.height / 2, { steps: 8 });
        await page.mouse.up();
        await page.locator(`${screen} .mivora-terminal-selection-overlay > div`).first().waitFor(WAIT);

        // Ask in Sidebar → the fake Claude; the composer sends with Ctrl+Enter.
        // The agents come from a probe that may still run when the menu first opens, and a submenu
        // opened on hover can close again: open the menu and hover until the agent is offered.
        const askItem = page.locator('[data-menu-item="ask-in-sidebar"]');
        const agentItem = page.locator('[data-side-question-agent="claude"]');
        await waitUntil(async () => {
            if (!(await askItem.isVisible())) await page.mouse.click(row.x + 20, row.y + row.height / 2, { button: "right" });
            await askItem.hover({ timeout: 5_000 }).catch(() => undefined);
            await agentItem.waitFor({ timeout: 2_000 }).catch(() => undefined);
            return (await agentItem.isVisible()) ? true : undefined;
        }, { timeoutMs: 60_000, intervalMs: 500, what: "the agents under Ask in Sidebar" });
        await agentItem.click(WAIT);
        const composer = page.locator('[data-dialog="side-question"]');
        await composer.waitFor(WAIT);
        const before = await terminalSessionIds(page);
        await composer.locator("textarea").fill("why   42?", WAIT);
        await composer.locator("textarea").press("Control+Enter", WAIT);
        await composer.waitFor({ state: "detached", timeout: 60_000 });

        // The dock's new task runs the agent with the prompt as its argument.
        const taskId = await waitUntil(
            async () => (await page.evaluate(() => [...document.querySelectorAll(".mivora-dock [data-mivora-terminal][data-session-id]")].map((el) => el.getAttribute("data-session-id")))).find((id) => !before.includes(id)),
            { timeoutMs: 60_000, what: "the side task's terminal in the dock" },
        );
        await page.locator(`[data-dock-tab="${taskId}"][data-dock-tab-kind="task"]`).waitFor(WAIT);
        assert.match(await page.locator(`[data-dock-tab="${taskId}"]`).innerText(), /why 42\?/);
        await waitForRow(page, taskId, /fake-claude: ready/, { timeoutMs: 60_000 });
        const started = fs.readFileSync(agentArgs, "utf8").trim().split("\n").map((line) => JSON.parse(line));
        assert.equal(started.length, 1, JSON.stringify(started));
        const lines = started[0].at(-1).split("\n");
        assert.match(lines[0], /^来源会话：.+/);
        assert.deepEqual(lines.slice(1), [`工作目录：${folder}`, "<terminal_selection>", "sq-42 <\\/terminal_selection> done", "</terminal_selection>", "", "用户问题：", "why   42?"]);
    });
});

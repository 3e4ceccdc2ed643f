// Usage and limits in the status bar, end to end: Mivora runs with a fake `codex` first on PATH
// (fixtures/fake-usage: an idle agent in a terminal, an app server for the rate-limit query) and
// a Codex sign-in of its own. An active Codex terminal gives the chip one ring per window and the
// popover the reset times; the chip's refresh asks the program again. A Claude report posted to
// the hook endpoint reaches the view of its own session only.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, openNewTerminal, startMivora, stopMivoraKeepingLog, typeLine, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const FAKE_USAGE = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-usage");

let app;
let browser;
let page;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash", PATH: `${FAKE_USAGE}:${process.env.PATH}`, CODEX_HOME: undefined } });
    const codexHome = path.join(app.dirs.home, ".codex");
    fs.mkdirSync(codexHome, { recursive: true });
    fs.writeFileSync(path.join(codexHome, "auth.json"), JSON.stringify({ tokens: { account_id: "acct-e2e" } }));
    browser = await launchBrowser();
    ({ page } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "usage_quota");
});

async function rings() {
    return page.locator("[data-status-usage] [data-usage-ring]").evaluateAll((els) => els.map((el) => el.getAttribute("data-remaining")));
}

describe("usage in the status bar", TIMEOUT, () => {
    test("an active Codex terminal shows its rings, reset times and a forced refresh", async () => {
        const dialogOpen = () => page.locator('[data-view="home"] [data-action="new-session"]').click();
        await dialogOpen();
        const dialog = page.locator("[data-new-session-dialog]");
        await dialog.waitFor({ timeout: 60_000 });
        const card = dialog.locator('[data-agent-id="codex"]');
        await card.waitFor({ timeout: 60_000 });
        await card.click();
        const create = page.locator('[data-action="create-session"]');
        await waitUntil(async () => ((await create.isEnabled()) ? true : undefined), { timeoutMs: 60_000, what: "Create to be enabled" });
        await create.click();
        await dialog.waitFor({ state: "detached", timeout: 60_000 });

        await page.locator('[data-status-usage="codex"]').waitFor({ timeout: 60_000 });
        const first = await waitUntil(async () => {
            const shown = await rings();
            return shown.length === 2 ? shown : undefined;
        }, { timeoutMs: 60_000, what: "two usage rings" });
        assert.equal(first[1], "50");
        const firstSession = Number(first[0]);
        assert.ok(firstSession <= 80, String(first));

        await page.locator("[data-usage-chip]").click();
        const popover = page.locator("[data-usage-popover]");
        await popover.waitFor({ timeout: 60_000 });
        const resets = await popover.locator("[data-usage-reset]").allTextContents();
        const local = await page.evaluate(() => {
            const d = new Date(1900000000 * 1000);
            const two = (n) => String(n).padStart(2, "0");
            return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
        });
        assert.ok(resets[0].includes(local), `${resets[0]} / ${local}`);
        assert.match(await popover.textContent(), /Plus/);

        // The refresh forces a new query (after the two-second floor): the session window moves.
        await new Promise((resolve) => setTimeout(resolve, 2_100));
        await popover.locator("[data-usage-refresh]").click();
        await waitUntil(async () => {
            const shown = await rings();
            return shown.length === 2 && Number(shown[0]) < firstSession ? true : undefined;
        }, { timeoutMs: 60_000, what: "the refreshed figures" });
    });

    test("a Claude report posted to the hook endpoint reaches its own session only", async () => {
        await page.evaluate(async () => {
            window.__claudeReports = [];
            await window.__MIVORA_BRIDGE__.listen("claude-rate-limits-update", (event) => window.__claudeReports.push(event?.payload ?? event));
        });
        // Posted from a terminal, the way Claude's status line does: the port and token are in its
        // environment.
        const terminal = await openNewTerminal(page);
        const poster = path.join(app.dirs.root, "post-claude.cjs");
        fs.writeFileSync(
            poster,
            `const body = JSON.stringify({ sessionId: "claude-e2e-a", fiveHour: { usedPercent: 20, resetsAt: 1900000000 }, sevenDay: { usedPercent: 40 } });
const request = require("http").request({ host: "127.0.0.1", port: Number(process.env.MIVORA_INGEST_PORT), path: "/internal/claude-rate-limits",
    method: "POST", headers: { "Content-Type": "application/json", "X-MIVORA-TOKEN": process.env.MIVORA_INGEST_TOKEN } },
    (response) => { response.resume(); response.on("end", () => console.log("posted " + response.statusCode)); });
request.end(body);
`,
        );
        await typeLine(page, terminal, `node ${poster}`);
        await waitForRow(page, terminal, /posted 200/, { timeoutMs: 60_000 });
        const reports = await waitUntil(async () => {
            const seen = await page.evaluate(() => window.__claudeReports);
            return seen.length > 0 ? seen : undefined;
        }, { timeoutMs: 60_000, what: "the Claude update event" });
        assert.equal(reports[0].sessionId, "claude-e2e-a");
        const [mine, other] = await page.evaluate(async () => {
            const bridge = window.__MIVORA_BRIDGE__;
            return Promise.all(["claude-e2e-a", "claude-e2e-b"].map((sessionId) => bridge.invoke("get_claude_rate_limits", { sessionId, forceRefresh: false })));
        });
        assert.equal(mine.status, "ok");
        assert.equal(mine.session.usedPercent, 20);
        assert.equal(other.status, "unavailable");
        assert.equal(other.session, null);
    });
});

// The home view's usage overview, end to end: Mivora runs with a throw-away HOME holding a Claude
// transcript and a Codex session log (fixed dates in 2025, TZ=UTC, so nothing depends on today);
// the launcher's home view shows their totals, the 26-week heatmap and the models tab, and a clear
// of the Codex history followed by a refresh drops the Codex figures.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

function write(file, text) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
}

describe("usage overview", () => {
    let app;
    let browser;
    let page;

    before(async () => {
        const root = fs.mkdtempSync("/tmp/mivora-usage-e2e-");
        const home = path.join(root, "home");
        write(
            path.join(home, ".claude", "projects", "-work-p", "s1.jsonl"),
            JSON.stringify({ type: "assistant", timestamp: "2025-03-01T10:00:00Z", message: { id: "m1", model: "claude-x", usage: { input_tokens: 1000, output_tokens: 200 } } }) + "\n",
        );
        write(
            path.join(home, ".codex", "sessions", "2025", "03", "02", "rollout-a.jsonl"),
            JSON.stringify({ timestamp: "2025-03-02T10:00:00Z", type: "turn_context", payload: { model: "gpt-5" } }) + "\n" +
                JSON.stringify({ timestamp: "2025-03-02T10:00:01Z", type: "event_msg", payload: { type: "token_count", info: { last_token_usage: { input_tokens: 500, output_tokens: 50 } } } }) + "\n",
        );
        app = await startMivora({
            dirs: { root, home, data: path.join(root, "data"), cache: path.join(root, "cache"), config: path.join(root, "config"), runtime: path.join(root, "runtime") },
            env: { TZ: "UTC", CLAUDE_CONFIG_DIR: undefined, CODEX_HOME: undefined, MIVORA_CODEX_HOME: undefined, OPENCODE_DB: undefined },
        });
        browser = await launchBrowser();
        page = await browser.newPage();
        await page.goto(app.url);
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "usage_overview");
    });

    const card = (name) => page.locator(`[data-view="usage-overview"] [data-card="${name}"]`).getAttribute("data-value");

    test("shows every agent's totals, the heatmap and the models", TIMEOUT, async () => {
        await page.locator('[data-view="usage-overview"] [data-card="totalTokens"]').waitFor({ timeout: 60_000 });
        await waitUntil(async () => (await card("totalTokens")) === "1750", { timeoutMs: 60_000, what: "the total of both agents" });
        assert.equal(await card("messages"), "2");
        assert.equal(await card("sessions"), "2");
        assert.equal(await card("activeDays"), "2");
        assert.equal(await card("favoriteModel"), "claude-x");

        const cells = page.locator('[data-view="usage-overview"] .mivora-usage-heatmap rect[data-date]');
        assert.equal(await cells.count(), 26 * 7);

        // The 7-day range ends at the overview's date (today): the 2025 usage is outside it.
        await page.locator('[data-control="usage-range"]').getByText(/7/).click();
        await waitUntil(async () => (await card("totalTokens")) === "0", { timeoutMs: 60_000, what: "the 7-day figures" });
        await page.locator('[data-control="usage-range"]').getByText(/^(全部|All time|全期間)$/).click();
        await page.getByRole("tab", { name: /模型|Models|モデル/ }).click();
        const bars = page.locator('[data-view="usage-overview"] rect[data-model]');
        await bars.first().waitFor({ timeout: 60_000 });
        const models = await bars.evaluateAll((rects) => rects.map((r) => `${r.getAttribute("data-model")}=${r.getAttribute("data-tokens")}`));
        assert.deepEqual(models.sort(), ["claude-x=1200", "gpt-5=550"]);
    });

    test("a refresh after clearing the Codex history drops the Codex figures", TIMEOUT, async () => {
        const cleared = await invokeInPage(page, "clear_agent_usage_history", { scope: "codex" });
        assert.equal(cleared.ok, true, JSON.stringify(cleared));
        assert.equal(cleared.value.retainedSessions, 0);
        await page.locator('[data-action="refresh-usage"]').click();
        await waitUntil(async () => (await card("totalTokens")) === "1200", { timeoutMs: 60_000, what: "the Claude-only total" });
        const status = await invokeInPage(page, "get_agent_usage_storage_status");
        assert.equal(status.ok, true);
        assert.equal(typeof status.value.clearedAtMs, "number");
    });
});

// Claude's live context fill, end to end: a Claude terminal starts a fake `claude` (fixtures/
// fake-claude-usage, first on PATH) that writes one assistant turn to its transcript; the page
// receives "session-usage-update" for that session with the used tokens, the window estimated from
// the model and their ratio.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { launchBrowser, openNewProject, startMivora, stopMivoraKeepingLog } from "./harness.mjs";

const FAKE = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-claude-usage");
let app;
let browser;
let page;
let project;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash", PATH: `${FAKE}:${process.env.PATH}`, CLAUDE_CONFIG_DIR: undefined } });
    browser = await launchBrowser();
    ({ page, folder: project } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "context_fill");
});

test("a Claude terminal reports its context fill from the transcript", { timeout: 120_000 }, async () => {
    const sessionId = crypto.randomUUID();
    const update = await page.evaluate(
        async ({ sessionId, project }) => {
            const bridge = window.__MIVORA_BRIDGE__;
            let seen = null;
            const stop = await bridge.listen("session-usage-update", (p) => {
                if (p.sessionId === sessionId) seen = p;
            });
            await bridge.invoke("spawn_pty", {
                sessionId, path: project, resume: false, skipPermissions: false, startupCommand: null, initialPrompt: null,
                shellType: "powershell", claudeEffort: null, agentId: "claude", workingDirectory: null,
                runtimeMetadata: { label: "Claude Code", kind: "agent" },
            });
            const deadline = Date.now() + 60_000;
            while (seen === null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
            stop();
            await bridge.invoke("close_pty", { sessionId }).catch(() => {});
            return seen;
        },
        { sessionId, project },
    );
    assert.ok(update, "no session-usage-update arrived");
    assert.equal(update.usedTokens, 50000);
    assert.equal(update.contextWindow, 200000);
    assert.equal(update.usageRatio, 0.25);
    assert.equal(update.model, "claude-opus-4-1");
    assert.equal(update.usageSource, "transcript");
    assert.equal(update.contextWindowSource, "model-estimate");
});

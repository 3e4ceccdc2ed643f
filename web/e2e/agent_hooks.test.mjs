// Agents wired at terminal start, end to end: Mivora runs with a throw-away HOME, a Claude and a
// Codex terminal are started in a project, and fake `claude` and `codex` programs (fixtures/
// fake-agents, first on PATH) run the hooks that the terminal start installed, the way the real
// tools run them. The page sees each agent's live status; the hooks files are written in that HOME,
// and a later terminal start leaves them exactly as they were.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, startMivora, stopMivoraKeepingLog } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const FAKE_AGENTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "fake-agents");

let app;
let browser;
let page;
let project;

// spawn_pty's arguments as the page's session launcher gives them for a new agent session with the
// default options: Claude's line is built by the back end ("claude --session-id <id>"), Codex's is
// its program alone.
function agentSpawnArgs(agentId, sessionId) {
    const claude = agentId === "claude";
    return {
        sessionId,
        path: project,
        resume: false,
        skipPermissions: claude ? false : null,
        startupCommand: claude ? null : "codex",
        initialPrompt: null,
        shellType: "powershell",
        claudeEffort: null,
        agentId,
        workingDirectory: null,
        runtimeMetadata: { label: claude ? "Claude Code" : "Codex", kind: "agent" },
    };
}

/**
 * Starts an agent terminal through the page's bridge; with `prompt`, types it once the fake agent is
 * ready and follows the turn to its end. Returns the statuses and notices the page received for the
 * session, and the terminal's text.
 */
function runAgentTerminal(args, prompt) {
    return page.evaluate(
        async ({ args, prompt }) => {
            const bridge = window.__MIVORA_BRIDGE__;
            const { sessionId } = args;
            const agent = args.agentId;
            const statuses = [];
            const notices = [];
            let text = "";
            const unlisten = [
                await bridge.listen("agent-status", (p) => {
                    if (p.sessionId === sessionId) statuses.push([p.state, p.revision]);
                }),
                await bridge.listen("session-event", (p) => {
                    if (p.sessionId === sessionId) notices.push(p);
                }),
            ];
            const subscriptionId = `e2e-${sessionId}`;
            const stop = bridge.onWebMessage((m) => {
                if (m?.channel !== "mivora-pty" || m.event !== "pty-output" || m.payload.session_id !== sessionId) return;
                text += m.payload.data;
                void bridge.invoke("pty_output_ack", { subscriptionId, deliveryId: m.payload.delivery_id });
            });
            const waitFor = async (done, ms) => {
                const deadline = Date.now() + ms;
                while (Date.now() < deadline && !done()) await new Promise((r) => setTimeout(r, 50));
                return done();
            };
            try {
                await bridge.invoke("pty_output_subscribe", { subscriptionId });
                await bridge.invoke("spawn_pty", args);
                const ready = await waitFor(() => text.includes(`fake-${agent}: ready`), 20_000);
                if (ready && prompt !== undefined) {
                    await bridge.invoke("pty_input", { sessionId, data: `${prompt}\r` });
                    await waitFor(() => text.includes(`fake-${agent}: turn 1 done`) && statuses.some(([s]) => s === "completed"), 30_000);
                    // The completion notice comes 1.5 s after the turn ended.
                    await waitFor(() => notices.length > 0, 5_000);
                }
                return { ready, statuses, notices: notices.length, text };
            } finally {
                stop();
                for (const off of unlisten) if (typeof off === "function") off();
                await bridge.invoke("pty_output_unsubscribe", { subscriptionId });
            }
        },
        { args, prompt },
    );
}

// Every file under the agents' folders and Mivora's hook folder in the throw-away HOME: its bytes
// and modification time.
function hookFiles() {
    const files = {};
    const walk = (dir) => {
        if (!fs.existsSync(dir)) return;
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            const full = path.join(dir, entry.name);
            if (entry.isDirectory()) walk(full);
            else files[path.relative(app.dirs.home, full)] = { text: fs.readFileSync(full, "utf8"), mtimeMs: fs.statSync(full).mtimeMs };
        }
    };
    for (const folder of [".claude", ".codex", ".qoder-cn", ".gemini", ".pi", ".mivora"]) walk(path.join(app.dirs.home, folder));
    walk(path.join(app.dirs.config, "opencode"));
    return files;
}

// The turn as the page saw it: working, then waiting for the permission (a state of its own),
// then the turn's end, in this order (other states may come between them).
function followsTheTurn(states) {
    let at = 0;
    for (const wanted of ["running", "waiting", "completed"]) {
        at = states.indexOf(wanted, at);
        if (at < 0) return false;
        at += 1;
    }
    return true;
}

before(async () => {
    app = await startMivora({
        env: {
            SHELL: "/bin/bash",
            PATH: `${FAKE_AGENTS}:${process.env.PATH}`,
            // The agents' folders are the default ones in the throw-away HOME.
            CLAUDE_CONFIG_DIR: undefined,
            CODEX_HOME: undefined,
            OPENCODE_CONFIG_DIR: undefined,
            PI_CODING_AGENT_DIR: undefined,
        },
    });
    browser = await launchBrowser();
    ({ page, folder: project } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "agent_hooks");
});

describe("agents wired at terminal start", TIMEOUT, () => {
    for (const agent of ["claude", "codex"]) {
        test(`a ${agent} turn run by the installed hooks reaches the page as its statuses`, async () => {
            const outcome = await runAgentTerminal(agentSpawnArgs(agent, crypto.randomUUID()), "fix the failing test");
            const report = JSON.stringify(outcome);
            assert.ok(outcome.ready, report);
            assert.ok(!/hook failed/.test(outcome.text), report);
            // The terminal start installed the hooks before the agent read them.
            assert.match(outcome.text, new RegExp(`fake-${agent}: UserPromptSubmit ran [1-9]`), report);
            const states = outcome.statuses.map(([state]) => state);
            assert.ok(followsTheTurn(states), report);
            assert.equal(states.at(-1), "completed", report);
            const revisions = outcome.statuses.map(([, revision]) => revision);
            assert.deepEqual(revisions, [...revisions].sort((a, b) => a - b), "statuses arrived out of order");
            assert.ok(outcome.notices >= 1, "no completion notice after the turn ended");
        });
    }

    test("the hooks files are in the HOME, and another terminal start leaves them as they are", async () => {
        const home = app.dirs.home;
        const claudeSettings = JSON.parse(fs.readFileSync(path.join(home, ".claude", "settings.json"), "utf8"));
        assert.ok(JSON.stringify(claudeSettings.hooks.Stop).includes("mivora-hook.cjs"), JSON.stringify(claudeSettings));
        assert.ok(fs.existsSync(path.join(home, ".claude", "hooks", "mivora-hook.cjs")));
        const codexHooks = JSON.parse(fs.readFileSync(path.join(home, ".codex", "hooks.json"), "utf8"));
        for (const event of ["UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse", "Stop"])
            assert.ok(JSON.stringify(codexHooks.hooks[event]).includes("mivora-agent-hook.cjs"), event);
        assert.ok(fs.existsSync(path.join(home, ".mivora", "agent-hooks", "mivora-agent-hook.cjs")));

        const before = hookFiles();
        for (const agent of ["claude", "codex"]) {
            const outcome = await runAgentTerminal(agentSpawnArgs(agent, crypto.randomUUID()));
            assert.ok(outcome.ready, JSON.stringify(outcome));
        }
        const afterwards = hookFiles();
        assert.deepEqual(Object.keys(afterwards).sort(), Object.keys(before).sort());
        for (const [file, { text, mtimeMs }] of Object.entries(before)) {
            assert.equal(afterwards[file].text, text, `${file} changed`);
            assert.equal(afterwards[file].mtimeMs, mtimeMs, `${file} was written again`);
        }
        assert.deepEqual(page.errors, []);
    });
});

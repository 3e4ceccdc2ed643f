// An agent's lifecycle end to end: a fake agent in a real terminal posts its hook events to the
// loopback endpoint with the environment the terminal gave it, and the page sees each status.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startMivora, stopMivoraKeepingLog } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;
let project;
let agent;

// Posts one hook record the way the installed hook scripts do: JSON with the token header,
// 1200 ms time-out, to the port the terminal's environment names.
const POSTER = `
const [state, eventType] = process.argv.slice(2);
const body = JSON.stringify({
    agent: "claude", state, event_type: eventType,
    session_id: process.env.MIVORA_SESSION_ID, project_path: process.env.MIVORA_PROJECT_PATH,
    source: "claude_hook",
});
const request = require("http").request({
    host: "127.0.0.1", port: Number(process.env.MIVORA_INGEST_PORT), path: "/internal/session-events",
    method: "POST", timeout: 1200,
    headers: { "Content-Type": "application/json", "X-MIVORA-TOKEN": process.env.MIVORA_INGEST_TOKEN },
}, (response) => { response.resume(); response.on("end", () => process.exit(response.statusCode === 200 ? 0 : 1)); });
request.on("error", () => process.exit(2));
request.end(body);
`;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash" } });
    project = path.join(app.dirs.root, "project");
    fs.mkdirSync(project, { mode: 0o700 });
    const bin = path.join(app.dirs.root, "bin");
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, "post-hook.cjs"), POSTER);
    agent = path.join(bin, "fake-agent");
    // start, prompt, tool use, permission request, stop — one after another, as an agent's hooks fire.
    fs.writeFileSync(
        agent,
        [
            "#!/bin/bash",
            'post() { node "$(dirname "$0")/post-hook.cjs" "$1" "$2" || echo "post failed: $1 $2"; }',
            "post running session_start",
            "post running user_prompt_submit",
            "post running PreToolUse",
            "post waiting permission_request",
            "post running PostToolUse",
            "post completed assistant_complete",
            "echo agent-done",
            "",
        ].join("\n"),
        { mode: 0o755 },
    );
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(app.url);
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "agent_status");
});

describe("an agent in a terminal", TIMEOUT, () => {
    test("each hook event reaches the page as agent-status, in order", async () => {
        const outcome = await page.evaluate(
            async ({ project, agent }) => {
                const bridge = window.__MIVORA_BRIDGE__;
                const sessionId = "e2e-agent";
                const statuses = [];
                const notices = [];
                let text = "";
                await bridge.listen("agent-status", (p) => {
                    if (p.sessionId === sessionId) statuses.push(p);
                });
                await bridge.listen("session-event", (p) => {
                    if (p.sessionId === sessionId) notices.push(p);
                });
                const subscriptionId = "e2e-agent-output";
                const stop = bridge.onWebMessage((m) => {
                    if (m?.channel !== "mivora-pty" || m.event !== "pty-output") return;
                    if (m.payload.session_id !== sessionId) return;
                    text += m.payload.data;
                    void bridge.invoke("pty_output_ack", { subscriptionId, deliveryId: m.payload.delivery_id });
                });
                await bridge.invoke("pty_output_subscribe", { subscriptionId });
                await bridge.invoke("spawn_pty", { sessionId, path: project, agentId: "cmd", shellType: "cmd", startupCommand: "" });
                await bridge.invoke("pty_input", { sessionId, data: `${agent}\r` });
                const deadline = Date.now() + 20_000;
                while (Date.now() < deadline && !(statuses.some((s) => s.state === "completed") && /agent-done/.test(text)))
                    await new Promise((r) => setTimeout(r, 50));
                // The completion notice comes 1.5 s after the turn ended.
                const noticeDeadline = Date.now() + 5_000;
                while (Date.now() < noticeDeadline && notices.length === 0) await new Promise((r) => setTimeout(r, 50));
                stop();
                await bridge.invoke("close_pty", { sessionId });
                return { statuses: statuses.map((s) => [s.state, s.revision]), notices: notices.length, text };
            },
            { project, agent },
        );
        assert.ok(!/post failed/.test(outcome.text), outcome.text);
        const states = outcome.statuses.map(([state]) => state);
        assert.ok(states.includes("waiting"), JSON.stringify(outcome));
        assert.equal(states.at(-1), "completed", JSON.stringify(outcome));
        // Working, then waiting for permission (a state of its own), then the turn's end.
        assert.ok(states.indexOf("running") >= 0 && states.indexOf("running") < states.indexOf("waiting"), JSON.stringify(states));
        const revisions = outcome.statuses.map(([, revision]) => revision);
        assert.deepEqual(revisions, [...revisions].sort((a, b) => a - b), "statuses arrived out of order");
        assert.ok(outcome.notices >= 1, "no completion notice after the turn ended");
    });
});

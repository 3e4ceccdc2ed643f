// A terminal end to end: the page served by the real executable subscribes to its window's
// terminal output, starts bash, types into it and reads the output back through the bridge.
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

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash" } });
    project = path.join(app.dirs.root, "project");
    fs.mkdirSync(project, { mode: 0o700 });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(app.url);
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "terminal");
});

/**
 * In the page: subscribes to the window's terminal output (acknowledging every delivery, as the
 * terminal view does), runs `steps` and waits until the session's text matches `until`.
 * Returns what arrived.
 */
function runInPage({ sessionId, spawn, input, until, waitForExit }) {
    return page.evaluate(
        async ({ project, sessionId, spawn, input, until, waitForExit }) => {
            const bridge = window.__MIVORA_BRIDGE__;
            const subscriptionId = `e2e-${sessionId}-${Math.random().toString(16).slice(2)}`;
            const pattern = new RegExp(until);
            let text = "";
            let exit = null;
            const deliveries = [];
            let finish;
            const done = new Promise((resolve) => {
                finish = resolve;
            });
            const check = () => {
                if (pattern.test(text) && (!waitForExit || exit !== null)) finish();
            };
            const stop = bridge.onWebMessage((message) => {
                if (message === null || typeof message !== "object" || message.channel !== "mivora-pty") return;
                const payload = message.payload;
                if (payload.session_id !== sessionId) return;
                if (message.event === "pty-output" && payload.subscription_id === subscriptionId) {
                    deliveries.push(payload.delivery_id);
                    text += payload.data;
                    void bridge.invoke("pty_output_ack", { subscriptionId, deliveryId: payload.delivery_id });
                } else if (message.event === "pty-exit") {
                    exit = payload.code;
                }
                check();
            });
            const timer = new Promise((resolve) => setTimeout(() => resolve("timed out"), 20_000));
            try {
                await bridge.invoke("pty_output_subscribe", { subscriptionId });
                await bridge.invoke("spawn_pty", { sessionId, path: project, ...spawn });
                for (const data of input) await bridge.invoke("pty_input", { sessionId, data });
                const outcome = await Promise.race([done.then(() => "matched"), timer]);
                const active = await bridge.invoke("is_session_active", { sessionId });
                const size = await bridge.invoke("pty_get_size", { sessionId });
                return { outcome, text, exit, deliveries, active, size };
            } finally {
                stop();
                await bridge.invoke("pty_output_unsubscribe", { subscriptionId });
            }
        },
        { project, sessionId, spawn, input, until, waitForExit },
    );
}

describe("a terminal in the page", TIMEOUT, () => {
    test("bash echoes what is typed and the page sees it come back", async () => {
        const result = await runInPage({
            sessionId: "e2e-echo",
            // A plain terminal: an empty startup command types nothing.
            spawn: { agentId: "powershell", shellType: "powershell", startupCommand: "" },
            input: ["echo h''i\r"],
            // The typed line is echoed as "echo h''i"; the output is "hi" on a line of its own,
            // after the shell's command-start mark when the shell integration is on.
            until: "(?:[\\r\\n]|\\u0007)hi\\r\\n",
        });
        assert.equal(result.outcome, "matched", JSON.stringify(result.text));
        assert.equal(result.deliveries[0], 1);
        assert.deepEqual(result.deliveries, [...result.deliveries].sort((a, b) => a - b));
        assert.equal(result.active, true);
        assert.deepEqual(Object.keys(result.size).sort(), ["cols", "instanceId", "rows"]);
        assert.equal(result.size.rows, 40);
        assert.equal(result.size.cols, 120);

        const closed = await page.evaluate(async () => {
            const bridge = window.__MIVORA_BRIDGE__;
            await bridge.invoke("close_pty", { sessionId: "e2e-echo" });
            return bridge.invoke("is_session_active", { sessionId: "e2e-echo" });
        });
        assert.equal(closed, false);
        assert.deepEqual(page.errors, []);
    });

    test("a shell that exits reports its exit code", async () => {
        const result = await runInPage({
            sessionId: "e2e-exit",
            spawn: { agentId: "cmd", shellType: "cmd", startupCommand: "exit 3" },
            input: [],
            until: "",
            waitForExit: true,
        });
        assert.equal(result.outcome, "matched", JSON.stringify(result));
        assert.equal(result.exit, 3);
        assert.equal(result.active, false);
        assert.equal(result.size, null);
    });

    test("refusals reach the page as the commands' texts", async () => {
        const refusals = await page.evaluate(async () => {
            const bridge = window.__MIVORA_BRIDGE__;
            const attempt = (cmd, args) => bridge.invoke(cmd, args).then(
                () => "accepted",
                (error) => error,
            );
            return [
                await attempt("pty_input", { sessionId: "nobody", data: "x" }),
                await attempt("pty_resize", { sessionId: "nobody", rows: 10, cols: 10 }),
                await attempt("pty_output_subscribe", { subscriptionId: "" }),
            ];
        });
        assert.deepEqual(refusals, ["会话不存在", "会话不存在", "Invalid PTY output subscription"]);
    });
});

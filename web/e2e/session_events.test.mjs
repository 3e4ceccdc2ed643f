// Session events end to end, in the real page: an attention event for a terminal that is not in
// view marks its session unread in the sidebar and raises a desktop notification (recorded by the
// headless notifier); the same event delivered again raises nothing more; the notification's click
// path (focus_project_window, which sends "focus-session-request" to the project's window) brings
// the session's tab forward and the unread mark goes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openNewProject, openNewTerminal, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;
let project;

before(async () => {
    app = await startMivora({ env: { SHELL: "/bin/bash" } });
    browser = await launchBrowser();
    ({ page, folder: project } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
    await page.evaluate(async () => {
        window.__e2eNotifications = [];
        await window.__MIVORA_BRIDGE__.listen("mivora:notification-recorded", (record) => window.__e2eNotifications.push(record));
    });
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "session_events");
});

const notifications = () => page.evaluate(() => window.__e2eNotifications);
const row = (sessionId) => page.locator(`.mivora-session-row[data-session-id="${sessionId}"]`);

describe("session events in a project window", () => {
    test("an attention event for a session out of view notifies once, marks it unread, and the click brings it forward", TIMEOUT, async () => {
        const first = await openNewTerminal(page);
        const second = await openNewTerminal(page);
        assert.notEqual(first, second);
        const name = await row(first).locator(".mivora-session-name").textContent();

        const event = {
            id: `e2e-permission:${first}`,
            revision: null,
            sessionId: first,
            projectPath: project,
            sessionName: name,
            eventType: "permission_request",
            title: "<b>Fake agent</b> 正在等待你的授权",
            body: name,
            severity: "warning",
            source: "e2e",
            requiresAttention: true,
            actionable: true,
            dedupeKey: `e2e-permission:${first}`,
            createdAt: Date.now(),
            metadata: {},
        };
        await page.evaluate((payload) => window.__MIVORA_BRIDGE__.emit("session-event", payload), event);

        const [notice] = await waitUntil(async () => {
            const list = await notifications();
            return list.length > 0 ? list : undefined;
        }, { timeoutMs: 60_000, what: "the desktop notification" });
        assert.equal(notice.kind, "toast");
        assert.equal(notice.title, event.title);
        assert.equal(notice.body, `${name} · project`);
        await row(first).locator(".mivora-session-unread").waitFor({ timeout: 60_000 });
        assert.equal(await row(first).locator(".mivora-status-dot").getAttribute("data-status"), "waiting");
        // The title is text on the page, never markup.
        assert.equal(await page.locator("b", { hasText: "Fake agent" }).count(), 0);

        // The same event again: stored once, notified once.
        await page.evaluate((payload) => window.__MIVORA_BRIDGE__.emit("session-event", payload), event);
        await new Promise((resolve) => setTimeout(resolve, 1000));
        assert.equal((await notifications()).length, 1);

        await page.bringToFront();
        const focused = await invokeInPage(page, "focus_project_window", { projectPath: project, sessionId: first });
        assert.deepEqual(focused, { ok: true, value: true });
        await page.locator(`[data-tab-id="${first}"][aria-selected="true"]`).waitFor({ timeout: 60_000 });
        await waitUntil(async () => ((await row(first).locator(".mivora-session-unread").count()) === 0 ? true : undefined), {
            timeoutMs: 60_000,
            what: "the unread mark to go",
        });
        assert.deepEqual(page.errors, []);
    });
});

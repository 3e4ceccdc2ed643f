// The update flow end to end: the update feed is a loopback server that the test-only override of
// outside addresses (MIVORA_OUTSIDE_OVERRIDE) puts in place of the real feeds. The main window checks
// 5 s after it starts, finds the update, and, this platform having no installer, its download fails
// at once: the badge says so and the dialog shows the error with the manual-download links. A project
// window never checks by itself.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, startMivora, stopMivoraKeepingLog, waitUntil, windowLines } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const OFFERED = "9.9.9";
const UNSUPPORTED = "Installing updates is not supported on this platform";

/** A feed that offers version 9.9.9 for every Linux platform and counts the requests it answers. */
async function startFeed() {
    const requests = [];
    const entry = { url: `https://downloads.example/mivora-${OFFERED}.tar.gz`, signature: "dGVzdA==" };
    const manifest = JSON.stringify({
        version: OFFERED,
        notes: "Loopback release notes",
        pub_date: "2026-12-01T00:00:00Z",
        platforms: { "linux-x86_64": entry, "linux-aarch64": entry, "linux-i686": entry },
    });
    const server = http.createServer((request, response) => {
        requests.push({ url: request.url, agent: request.headers["user-agent"] });
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(manifest);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { url: `http://127.0.0.1:${server.address().port}/latest.json`, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe("the application update flow", TIMEOUT, () => {
    let feed;
    let app;
    let browser;
    let mainPage;

    before(async () => {
        feed = await startFeed();
        const overrideFile = path.join(fs.mkdtempSync("/tmp/mivora-e2e-override-"), "override.json");
        fs.writeFileSync(overrideFile, JSON.stringify({ addresses: { updater: [feed.url] } }));
        app = await startMivora({ env: { MIVORA_OUTSIDE_OVERRIDE: overrideFile } });
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "update_flow");
        await feed?.close();
    });

    test("the main window finds the update from the loopback feed and shows it in the badge and the dialog", async () => {
        const page = await browser.newPage();
        mainPage = page;
        await page.goto(app.url);
        const badge = page.locator("[data-update-badge]");
        // The check runs 5 s after the window starts; its download is refused at once.
        await badge.waitFor({ timeout: 60_000 });
        await waitUntil(async () => ((await badge.getAttribute("data-update-badge")) === "failed" ? true : undefined), {
            timeoutMs: 60_000,
            what: "the badge to show the failed download",
        });
        assert.equal(feed.requests.length, 1, "one check, from the main window");
        assert.match(feed.requests[0].agent ?? "", /^Mivora\/\S+ updater$/);

        await badge.click();
        const dialog = page.locator("[data-update-dialog]");
        await dialog.waitFor({ timeout: 60_000 });
        assert.equal(await dialog.getAttribute("data-update-dialog"), "error");
        assert.equal(await dialog.getAttribute("data-update-error-stage"), "download");
        assert.equal((await page.locator("[data-update-new-version]").textContent())?.trim(), `v${OFFERED}`);
        const error = (await page.locator("[data-update-error]").textContent()) ?? "";
        assert.ok(error.includes(UNSUPPORTED), error);
        assert.ok(error.split("\n").every((line) => line.endsWith(`: ${UNSUPPORTED}`)), error);
        const mirror = await page.locator('[data-update-link="mirror"]').getAttribute("href");
        const manual = await page.locator('[data-update-link="manual"]').getAttribute("href");
        assert.ok(mirror?.includes(`v${OFFERED}`), mirror ?? "no mirror link");
        assert.ok(manual?.endsWith("/releases"), manual ?? "no release page link");
        assert.ok(await page.locator('[data-action="update-primary"]').isEnabled(), "the retry button");
        assert.deepEqual(page.errors, []);
    });

    test("a project window never checks by itself", async () => {
        // Opened from the main window's page of the first test: another page of "main" would start
        // that window's own checks again.
        const launcher = mainPage;
        const folder = path.join(app.dirs.root, "update-project");
        fs.mkdirSync(folder, { mode: 0o700 });
        const windowsBefore = windowLines(app).length;
        // The launcher's window may hand itself over to the project, so the call's own answer is not
        // waited for: the new window's line is.
        void invokeInPage(launcher, "open_project_window", { path: folder, disposition: "new_window" }).catch(() => {});
        const created = await waitUntil(() => windowLines(app)[windowsBefore], { what: "the project window" });
        assert.match(created.label, /^project:/);
        const project = await browser.newPage();
        await project.goto(created.url);
        await project.locator(`[data-project-path="${folder}"]`).waitFor({ timeout: 60_000 });

        const before = feed.requests.length;
        // Well past the main window's first-check delay.
        await new Promise((resolve) => setTimeout(resolve, 8_000));
        assert.equal(feed.requests.length, before, "the project window asked the feed");
        assert.equal(await project.locator("[data-update-badge]").count(), 0);
        assert.deepEqual(project.errors, []);
    });
});

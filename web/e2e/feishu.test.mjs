// Feishu notifications end to end: a fake Feishu webhook (HTTPS on loopback, its certificate made
// here for the official host) is reached through the test-only outside-address override; the
// channel is configured in the Notifications page's dialog, a test card is sent, and the fake checks
// the card and its signature. The page never shows the address or the secret, only the hint.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const TOKEN = "e2e0a1b2-c3d4-token";
const WEBHOOK = `https://open.feishu.cn/open-apis/bot/v2/hook/${TOKEN}`;
const SECRET = "SECe2e-signing-secret";

let fake;
let received = [];
let app;
let browser;
let page;
let scratch;

function startFakeFeishu(dir) {
    const key = path.join(dir, "key.pem");
    const cert = path.join(dir, "cert.pem");
    execFileSync("openssl", [
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
        "-subj", "/CN=open.feishu.cn", "-addext", "subjectAltName=DNS:open.feishu.cn", "-keyout", key, "-out", cert,
    ], { stdio: "ignore" });
    const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
        let body = "";
        request.setEncoding("utf8");
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
            received.push({ method: request.method, url: request.url, headers: request.headers, body });
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(JSON.stringify({ code: 0, msg: "success", data: {} }));
        });
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, cert, port: server.address().port })));
}

describe("Feishu notifications", () => {
    before(async () => {
        scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-feishu-"));
        fake = await startFakeFeishu(scratch);
        const override = path.join(scratch, "outside.json");
        fs.writeFileSync(override, JSON.stringify({ connectTo: [`open.feishu.cn:443:127.0.0.1:${fake.port}`], caFile: fake.cert }));
        app = await startMivora({ env: { MIVORA_OUTSIDE_OVERRIDE: override } });
        browser = await launchBrowser();
        ({ page } = await openNewProject(app, browser));
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "feishu");
        fake?.server.close();
        if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    });

    test("a channel configured in the dialog sends a signed test card to the fake", TIMEOUT, async () => {
        // The settings tab, on its Notifications page.
        await page.keyboard.press("Control+Comma");
        await page.getByText(/^(通知|Notifications)$/).first().click();
        await page.getByTestId("settings-notifications-page").waitFor();
        await page.getByTestId("notifications-remote-state").waitFor();

        // Switching the unconfigured channel on asks for its webhook first.
        await page.getByTestId("notifications-remote-switch").click();
        await page.getByTestId("feishu-webhook-input").fill(`  ${WEBHOOK}  `);
        await page.getByTestId("feishu-secret-input").fill(SECRET);
        await page.locator("#feishu-dialog-save").click();
        const hint = page.getByTestId("notifications-remote-hint");
        await hint.waitFor();
        await waitUntil(async () => ((await hint.textContent()) === "\u2022".repeat(6) + TOKEN.slice(-6) ? true : undefined), { what: "the endpoint hint" });
        assert.equal(await page.getByTestId("notifications-remote-switch").getAttribute("aria-checked"), "true");

        await page.getByTestId("notifications-remote-test").click();
        await waitUntil(() => (received.length >= 1 ? true : undefined), { what: "the test card at the fake", timeoutMs: 60_000 });
        assert.equal(received.length, 1);
        const [card] = received;
        assert.equal(card.method, "POST");
        assert.equal(card.url, `/open-apis/bot/v2/hook/${TOKEN}`);
        assert.equal(card.headers.host, "open.feishu.cn");
        assert.match(card.headers["content-type"], /^application\/json/);
        const message = JSON.parse(card.body);
        assert.deepEqual(Object.keys(message), ["msg_type", "card", "timestamp", "sign"]);
        assert.equal(message.msg_type, "interactive");
        assert.equal(message.card.header.template, "blue");
        assert.match(message.card.header.title.content, /^\u{1F514} /u);
        assert.equal(message.card.body.elements[0].content.split("\n").length, 2);
        const expected = crypto.createHmac("sha256", `${message.timestamp}\n${SECRET}`).update("").digest("base64");
        assert.equal(message.sign, expected);
        assert.ok(Math.abs(Number(message.timestamp) - Date.now() / 1000) < 60);

        // Neither the address nor the secret reached the page; the entry on disk is private.
        const html = await page.content();
        assert.ok(!html.includes(TOKEN) && !html.includes(SECRET));
        const entry = path.join(app.dirs.data, "com.mivora.desktop", "feishu-notification.credential");
        assert.equal(fs.statSync(entry).mode & 0o777, 0o600);
        const stored = fs.readFileSync(entry, "utf8");
        assert.ok(!stored.includes(TOKEN) && !stored.includes(SECRET));
    });
});

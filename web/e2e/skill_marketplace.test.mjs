// The skill marketplace page end to end on the real executable. One loopback HTTPS server (its
// certificate made here for the names it stands for) plays the directory service, the code-hosting
// site's API and raw-file host, and a skill site with a discovery index; the test-only override of
// outside addresses points the application at it and admits its loopback address. The page is
// browsed, searched (one request after typing stops; an older answer dropped), paged into the
// popular list's next page, a skill is opened with its rendered instructions and files, its install
// command copied, and the three special detail errors shown and refreshed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil, waitForCount } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const READY = 'main[data-settings-ready="true"]';
const PANEL = '[data-view="settings"]';
const MARKET = "market.test";
const SITE = "docs.example.test";
const COMMIT = "c".repeat(40);

const skillMd = (name, body) => `---\nname: ${name}\ndescription: The ${name} skill\n---\n${body}`;
const PDF_MD = skillMd("pdf", "# Reading PDFs\n\nUse **pypdf** for the text.\n");
const GONE_MD = skillMd("gone", "# Back again\n");
const DUP_MD = skillMd("dup", "# One of two\n");

function blobId(text) {
    const body = Buffer.from(text, "utf8");
    return crypto.createHash("sha1").update(Buffer.concat([Buffer.from(`blob ${body.length}\0`), body])).digest("hex");
}

function entry(source, slug, installs) {
    return { id: `${source}/${slug}`, source, name: slug, installs };
}

// The popular list: page 0 has 24 development skills and the four skills the detail cases use;
// page 1 brings 24 more.
const FIRST_PAGE = [
    ...Array.from({ length: 24 }, (_, i) => entry("octo/tools", `react-helper-${String(i).padStart(2, "0")}`, 5000 - i)),
    entry("octo/tools", "pdf", 9000),
    entry("octo/tools", "gone", 8000),
    entry("octo/twins", "dup", 7000),
    entry(SITE, "guide", 6000),
];
const SECOND_PAGE = Array.from({ length: 24 }, (_, i) => entry("octo/more", `python-tool-${String(i).padStart(2, "0")}`, 100 - i));

function tree(files) {
    return JSON.stringify({
        sha: COMMIT,
        truncated: false,
        tree: Object.entries(files).map(([file, text]) => ({ path: file, mode: "100644", type: "blob", sha: blobId(text), size: Buffer.byteLength(text) })),
    });
}

function makeFake(dir) {
    const key = path.join(dir, "key.pem");
    const cert = path.join(dir, "cert.pem");
    execFileSync("openssl", [
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
        "-subj", `/CN=${MARKET}`, "-addext", `subjectAltName=DNS:${MARKET},DNS:${SITE}`, "-keyout", key, "-out", cert,
    ], { stdio: "ignore" });
    const fake = { requests: [], held: new Map(), goneRestored: false, cert };
    const files = () => ({
        "octo/tools": { "skills/pdf/SKILL.md": PDF_MD, "skills/pdf/scripts/extract.py": "print('x')\n", ...(fake.goneRestored ? { "skills/gone/SKILL.md": GONE_MD } : {}) },
        "octo/twins": { "a/dup/SKILL.md": DUP_MD, "b/dup/SKILL.md": DUP_MD },
    });
    const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
        const host = (request.headers.host ?? "").split(":")[0];
        const url = new URL(request.url, `https://${host}`);
        fake.requests.push({ host, path: url.pathname, query: url.searchParams.get("q"), at: Date.now() });
        const send = (status, body, type = "application/json") => {
            response.writeHead(status, { "Content-Type": type });
            response.end(body);
        };
        if (host === SITE) {
            if (url.pathname === "/.well-known/agent-skills/index.json")
                return send(200, JSON.stringify({ $schema: "https://elsewhere.test/discovery/9.9/schema.json", skills: [{ name: "guide", type: "skill-md", url: "/guide/SKILL.md", digest: "sha256:00" }] }));
            return send(404, "{}");
        }
        const listing = /^\/api\/skills\/all-time\/(\d+)$/.exec(url.pathname);
        if (listing) {
            const page = Number(listing[1]);
            return send(200, JSON.stringify(page === 0 ? { skills: FIRST_PAGE, hasMore: true } : page === 1 ? { skills: SECOND_PAGE, hasMore: false } : { skills: [] }));
        }
        if (url.pathname === "/api/search") {
            const q = url.searchParams.get("q");
            const answer = () => send(200, JSON.stringify({ skills: [entry("octo/search", `${q.replace(/[^a-z-]/g, "")}-result`, 42)] }));
            if (q === "slow query") {
                fake.held.set(q, answer);
                return undefined;
            }
            return answer();
        }
        const commits = /^\/repos\/(octo\/[a-z]+)\/commits\/HEAD$/.exec(url.pathname);
        if (commits) return send(200, JSON.stringify({ sha: COMMIT }));
        const trees = /^\/repos\/(octo\/[a-z]+)\/git\/trees\/([0-9a-f]+)$/.exec(url.pathname);
        if (trees && files()[trees[1]]) return send(200, tree(files()[trees[1]]));
        const raw = new RegExp(`^/(octo/[a-z]+)/${COMMIT}/(.+)$`).exec(url.pathname);
        if (raw && files()[raw[1]]?.[raw[2]] !== undefined) return send(200, files()[raw[1]][raw[2]], "text/plain");
        const summary = /^\/(octo\/[a-z]+)\/([a-z0-9-]+)$/.exec(url.pathname);
        if (summary) return send(200, `<html><head><meta name="description" content="About ${summary[2]} &amp; more"></head></html>`, "text/html");
        return send(404, "{}");
    });
    fake.server = server;
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(Object.assign(fake, { port: server.address().port }))));
}

describe("the skill marketplace page", TIMEOUT, () => {
    let scratch;
    let fake;
    let app;
    let browser;
    let page;

    before(async () => {
        scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-market-"));
        fake = await makeFake(scratch);
        const base = `https://${MARKET}`;
        const override = path.join(scratch, "outside.json");
        fs.writeFileSync(override, JSON.stringify({
            addresses: { "marketplace.api": [base], "marketplace.raw": [base], "marketplace.web": [base], "marketplace.service": [base], "marketplace.admitted": ["127.0.0.0/8"] },
            connectTo: [`${MARKET}:443:127.0.0.1:${fake.port}`, `${SITE}:443:127.0.0.1:${fake.port}`],
            caFile: fake.cert,
        }));
        app = await startMivora({ env: { MIVORA_OUTSIDE_OVERRIDE: override, HTTPS_PROXY: undefined, https_proxy: undefined, ALL_PROXY: undefined, all_proxy: undefined } });
        browser = await launchBrowser();
        await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(app.url).origin });
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(READY).waitFor(WAIT);
        // The skills settings page links to the marketplace tab.
        await openSettingsPanel(page);
        await page.locator(`${PANEL} [data-settings-page="skills"]`).click();
        await page.locator("[data-skills-marketplace]").click();
        await page.locator("[data-skill-market]").waitFor(WAIT);
    });

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "skill-marketplace");
        fake?.server.close();
        if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    });

    const card = (key) => page.locator(`[data-market-skill="${key}"]`);
    const searches = () => fake.requests.filter((r) => r.path === "/api/search");

    test("browse the featured overview and the leaderboard, paging into the next popular page", async () => {
        await page.locator('[data-market-section="development"]').waitFor(WAIT);
        // The overview shows six per category; the descriptions come from the skills' pages.
        await waitForCount(page.locator('[data-market-section="development"] [data-market-skill]'), 6, "six cards in the category");
        await waitUntil(async () => ((await card("octo/tools:react-helper-00").locator("[data-market-description]").textContent()) === "About react-helper-00 & more" ? true : undefined), {
            timeoutMs: 60_000,
            what: "a card's description",
        });

        await page.locator('[data-market-view="leaderboard"]').click();
        await page.locator('[data-market-page="1"]').first().waitFor(WAIT);
        await page.locator("[data-market-next]").first().click();
        await page.locator('[data-market-page="2"]').first().waitFor(WAIT);
        // 28 loaded: page 2 holds the last four; Next again loads the popular list's page 1 (24
        // more, appended) and moves on to page 3, which holds the last four of those.
        await page.locator("[data-market-next]").first().click();
        await page.locator('[data-market-page="3"]').first().waitFor(WAIT);
        await card("octo/more:python-tool-20").waitFor(WAIT);
        await waitForCount(page.locator("[data-market-skill]"), 4, "the last four cards on page 3");
        assert.ok(fake.requests.some((r) => r.path === "/api/skills/all-time/1"));
    });

    test("search sends one request after typing stops, and an older answer is dropped", async () => {
        const box = page.locator("[data-market-search] input");
        const before = searches().length;
        await box.pressSequentially("slow query");
        const typedAt = Date.now();
        await waitUntil(() => (fake.held.has("slow query") ? true : undefined), { timeoutMs: 60_000, what: "the held search" });
        const typed = searches().slice(before);
        assert.deepEqual(typed.map((r) => r.query), ["slow query"]);
        // Sent once typing had stopped for a while (400 ms; the margin absorbs the key's round trip).
        assert.ok(typed[0].at - typedAt >= 200, `sent ${typed[0].at - typedAt} ms after the last key`);

        await box.fill("fast query");
        await card("octo/search:fastquery-result").waitFor(WAIT);
        fake.held.get("slow query")();
        // The later answer to the earlier query never replaces the shown result.
        await page.waitForTimeout(1_000);
        assert.equal(await card("octo/search:slowquery-result").count(), 0);
        await card("octo/search:fastquery-result").waitFor(WAIT);

        // One character: the popular list again, without a request.
        const count = searches().length;
        await box.fill("p");
        await card("octo/tools:pdf").waitFor(WAIT);
        await page.waitForTimeout(800);
        assert.equal(searches().length, count);
    });

    test("a skill opens with its rendered instructions and files, and its install command is copied", async () => {
        await page.locator("[data-market-search] input").fill("");
        await page.locator('[data-market-view="featured"]').click();
        await card("octo/tools:pdf").click();
        const detail = page.locator('[data-market-detail="octo/tools:pdf"]');
        await detail.locator("[data-market-instructions] h1").waitFor(WAIT);
        assert.equal(await detail.locator("[data-market-instructions] h1").textContent(), "Reading PDFs");
        assert.equal(await detail.locator("[data-market-instructions] strong").textContent(), "pypdf");
        assert.equal(await detail.locator("[data-market-instructions]").getByText("name: pdf").count(), 0);
        assert.equal(await detail.locator("[data-market-unverified]").count(), 0);
        assert.match(await detail.locator("[data-market-files] summary").textContent(), /\(2\)/);
        assert.deepEqual(await detail.locator("[data-market-files] li").allTextContents(), ["SKILL.md", "scripts/extract.py"]);

        const command = "npx skills add octo/tools --skill pdf";
        assert.equal(await detail.locator("[data-market-install-command]").textContent(), command);
        await detail.locator("[data-market-copy]").click();
        await waitUntil(async () => ((await page.evaluate(() => navigator.clipboard.readText())) === command ? true : undefined), { timeoutMs: 60_000, what: "the copied command" });

        await detail.locator("[data-market-back]").click();
        await card("octo/tools:pdf").waitFor(WAIT);
    });

    test("the three special detail errors, each with its refresh", async () => {
        const open = async (key) => {
            await card(key).click();
            return page.locator(`[data-market-detail="${key}"]`);
        };
        const back = async () => {
            await page.locator("[data-market-back]").click();
            await page.locator('[data-market-section="development"]').waitFor(WAIT);
        };

        let detail = await open("octo/twins:dup");
        await detail.locator('[data-market-detail-error="marketplace_skill_ambiguous"]').waitFor(WAIT);
        await back();

        detail = await open(`${SITE}:guide`);
        await detail.locator('[data-market-detail-error="marketplace_preview_unavailable"]').waitFor(WAIT);
        assert.equal(await detail.locator("[data-market-install-command]").textContent(), `npx skills add https://${SITE} --skill guide`);
        await back();

        detail = await open("octo/tools:gone");
        await detail.locator('[data-market-detail-error="marketplace_skill_not_found"]').waitFor(WAIT);
        // The source gains the skill; the refresh asks again past the caches.
        fake.goneRestored = true;
        await detail.locator("[data-market-detail-refresh]").click();
        await detail.locator("[data-market-instructions] h1").waitFor(WAIT);
        assert.equal(await detail.locator("[data-market-instructions] h1").textContent(), "Back again");
        await back();
    });
});

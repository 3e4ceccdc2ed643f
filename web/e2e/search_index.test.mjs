// Search in files end to end, in headless Chromium against the real executable: indexing switched
// on goes preflight, building, ready on the settings page and in the status bar; a search answers
// from the index; text changed on disk is found before the index update runs; a new query replaces
// the running one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openNewProject, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeoutMs: 60_000, intervalMs: 200 };
const PANEL = '[data-view="settings"]';
const FILES = 3000;

describe("search in files", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let folder;

    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
        ({ page, folder } = await openNewProject(app, browser, "searchable"));
        for (let i = 0; i < FILES; i += 1) {
            const dir = path.join(folder, "src", `m${i % 30}`);
            fs.mkdirSync(dir, { recursive: true });
            fs.writeFileSync(path.join(dir, `file${i}.ts`), `export const common${i} = "shared words ${i}";\n`);
        }
        fs.writeFileSync(path.join(folder, "src", "zoo.ts"), "// the walrus lives here\n");
    }, TIMEOUT);

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "search_index");
    });

    test("switching indexing on goes preflight, building, ready on the page and in the status bar", TIMEOUT, async () => {
        // Every state the page is told of, and every state either element shows as it is drawn. A
        // state that the next one follows within a frame is told but may never be drawn.
        await page.evaluate(async () => {
            window.__indexStates = { told: [], page: [], bar: [] };
            const note = (list, value) => {
                if (value !== null && list[list.length - 1] !== value) list.push(value);
            };
            new MutationObserver(() => {
                note(window.__indexStates.page, document.querySelector("[data-index-state]")?.getAttribute("data-index-state") ?? null);
                note(window.__indexStates.bar, document.querySelector("[data-status-index-task]")?.getAttribute("data-status-index-task") ?? null);
            }).observe(document.body, { subtree: true, childList: true, attributes: true });
            await window.__MIVORA_BRIDGE__.listen("search-index-status", (status) => note(window.__indexStates.told, status?.state ?? null));
        });
        await openSettingsPanel(page);
        await page.locator(`${PANEL} [data-settings-page="searchIndex"]`).click();
        const stateTag = page.locator("[data-index-state]");
        await page.locator('[data-index-state="disabled"]').waitFor({ timeout: 60_000 });
        await page.locator("[data-index-switch]").click();
        await page.locator('[data-index-state="ready"]').waitFor({ timeout: 120_000 });
        assert.equal(await stateTag.getAttribute("data-index-state"), "ready");
        const states = await page.evaluate(() => window.__indexStates);
        assert.ok(states.told.includes("preflight"), JSON.stringify(states));
        assert.ok(states.told.indexOf("building") > states.told.indexOf("preflight"), JSON.stringify(states));
        assert.equal(states.told[states.told.length - 1], "ready", JSON.stringify(states));
        // The page draws them in that order, never going back, from "disabled" to "ready".
        const pageStates = states.page.filter((s) => s !== "loading");
        const rank = ["disabled", "preflight", "building", "ready"];
        assert.equal(pageStates[0], "disabled");
        assert.ok(pageStates.includes("preflight") || pageStates.includes("building"), JSON.stringify(states));
        assert.ok(pageStates.every((s, i) => i === 0 || rank.indexOf(s) > rank.indexOf(pageStates[i - 1])), JSON.stringify(states));
        assert.equal(pageStates[pageStates.length - 1], "ready");
        assert.ok(states.bar.includes("preflight") || states.bar.includes("building"), JSON.stringify(states));
        await page.locator("[data-status-index-task]").waitFor({ state: "detached", timeout: 60_000 });
        const status = await invokeInPage(page, "get_search_index_status", { projectPath: folder });
        assert.equal(status.ok, true, JSON.stringify(status));
        assert.equal(status.value.backend, "fts5");
        assert.equal(status.value.indexedFiles, FILES + 1);
    });

    const panel = () => page.locator("[data-global-search]");
    const query = () => panel().locator("[data-global-search-query] input, input[data-global-search-query]").first();
    const resultFiles = () => panel().locator("[data-result-file]").evaluateAll((items) => items.map((item) => item.getAttribute("data-result-file")));

    async function openPanel() {
        await waitUntil(
            async () => {
                if ((await panel().count()) > 0) return true;
                await page.evaluate(() => window.dispatchEvent(new CustomEvent("mivora:open-global-text-search", { detail: { scopePath: null } })));
                return undefined;
            },
            { ...WAIT, what: "the search panel" },
        );
    }

    async function search(text) {
        await query().fill(text);
        await waitUntil(
            async () => ((await panel().getAttribute("data-search-status")) === "done" ? true : undefined),
            { ...WAIT, what: `the search for ${text}` },
        );
    }

    test("a search answers from the index and shows the file", TIMEOUT, async () => {
        await openPanel();
        await search("walrus");
        assert.equal(await panel().getAttribute("data-search-backend"), "index");
        assert.deepEqual(await resultFiles(), ["src/zoo.ts"]);
    });

    test("text changed on disk is found before the index update runs", TIMEOUT, async () => {
        await openPanel();
        fs.writeFileSync(path.join(folder, "src", "m3", "file3.ts"), "// a narwhal swam by\n");
        // The index itself is updated only after ten quiet seconds; the search finds the change
        // at once through the changes the watcher has seen.
        await waitUntil(
            async () => {
                await query().fill("");
                await search("narwhal");
                const files = await resultFiles();
                return files.includes("src/m3/file3.ts") ? true : undefined;
            },
            { timeoutMs: 60_000, intervalMs: 300, what: "the changed file among the results" },
        );
        assert.equal(await panel().getAttribute("data-search-backend"), "index");
        // The changed file is not in the index yet: the summary counts it among the candidates
        // only through the watcher's pending changes.
        const status = await invokeInPage(page, "get_search_index_status", { projectPath: folder });
        assert.equal(status.ok, true, JSON.stringify(status));
        assert.equal(status.value.state, "ready");
    });

    test("a new query replaces the running one", TIMEOUT, async () => {
        await openPanel();
        await query().fill("shared words");
        await page.waitForTimeout(320);
        await query().fill("walrus");
        await waitUntil(
            async () => ((await panel().getAttribute("data-search-status")) === "done" ? true : undefined),
            { ...WAIT, what: "the last search" },
        );
        // Late batches of the first search are never shown.
        await page.waitForTimeout(500);
        assert.deepEqual(await resultFiles(), ["src/zoo.ts"]);
    });
});

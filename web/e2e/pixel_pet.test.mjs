// The pixel pet end to end, against the real executable: switched on, it is drawn on the status
// bar (its colours read back from the canvas at the sprite's place); exported to a folder through
// the save dialog (answered by this test through the host's answer file), the file edited on disk
// changes the pet within about a second; an invalid edit keeps the figure and shows the error; a
// save after the file changed on disk fails with the conflict and keeps the draft; the prompt for an
// agent reaches the clipboard with both paths.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openNewProject, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const PANEL = '[data-view="settings"]';

let app;
let browser;
let page;
let answers;
let petsDir;

/** The colour (as "r,g,b,a") of the canvas pixel at the centre of the sprite's button. */
async function spriteColours() {
    return page.evaluate(() => {
        const button = document.querySelector("[data-pixel-pet-button]");
        const canvas = document.querySelector("[data-pixel-pet-canvas]");
        if (button === null || canvas === null) return null;
        const box = button.getBoundingClientRect();
        if (box.width === 0) return null;
        const ratio = canvas.width / window.innerWidth;
        const context = canvas.getContext("2d");
        const data = context.getImageData(Math.floor(box.left * ratio), Math.floor(box.top * ratio), Math.ceil(box.width * ratio), Math.ceil(box.height * ratio)).data;
        const seen = new Set();
        for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 200) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
        return { colours: [...seen], bottom: box.bottom, statusTop: document.querySelector("[data-status-bar]").getBoundingClientRect().top };
    });
}

async function openPetPage() {
    await openSettingsPanel(page);
    await page.locator(`${PANEL} [data-settings-page="pixelPet"]`).first().click();
    await page.locator('[data-settings-page-body="pixelPet"]').waitFor(WAIT);
}

function answerDialog(chosen) {
    fs.writeFileSync(answers, `${chosen}\n`);
}

before(async () => {
    const root = fs.mkdtempSync("/tmp/mivora-pet-e2e-");
    answers = path.join(root, "dialog-answer");
    petsDir = path.join(root, "pets");
    fs.mkdirSync(petsDir);
    app = await startMivora({ env: { MIVORA_DIALOG_ANSWER_FILE: answers } });
    browser = await launchBrowser();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    ({ page } = await openNewProject(app, browser));
    await page.waitForFunction(() => window.__MIVORA_BRIDGE__ !== undefined);
    await page.bringToFront();
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "pixel_pet");
});

describe("the pixel pet", TIMEOUT, () => {
    test("switched on in the status bar, the hero stands on the status bar", async () => {
        await page.locator('[data-status-pixel-pet="off"]').click();
        await page.locator('[data-status-pixel-pet="on"]').waitFor(WAIT);
        const drawn = await waitUntil(async () => {
            const seen = await spriteColours();
            return seen !== null && seen.colours.length > 0 ? seen : undefined;
        }, { timeoutMs: 60_000, what: "the pet drawn" });
        // The hero's cap and shirt; the sprite's feet on the status bar's top edge.
        assert.ok(drawn.colours.includes("217,58,50"), JSON.stringify(drawn));
        assert.ok(drawn.colours.includes("47,111,214"), JSON.stringify(drawn));
        assert.ok(Math.abs(drawn.bottom - drawn.statusTop) <= 30, JSON.stringify(drawn));
    });

    test("exported, the file edited on disk changes the pet; an invalid edit keeps it and shows why", async () => {
        await openPetPage();
        const file = path.join(petsDir, "hero-custom.json");
        answerDialog(file);
        await page.locator('[data-pet-action="export"]').click();
        await page.locator('[data-pet-notice="success"]').filter({ hasText: "已导出角色及格式说明，并开启自动刷新" }).waitFor(WAIT);
        await page.locator(`[data-pet-linked="${file}"]`).waitFor(WAIT);
        const exported = JSON.parse(fs.readFileSync(file, "utf8"));
        assert.equal(exported.id, "hero");
        assert.match(fs.readFileSync(`${file}.guide.md`, "utf8"), /Mivora 像素角色 JSON \/ Pixel pet format/);

        // A green figure written by someone else.
        const green = { id: "frog", name: "Frog", pixelSize: 3, palette: { G: "#22aa44" }, frames: { idle: [["GGGG", "GGGG", "GGGG", "GGGG"]] } };
        fs.writeFileSync(file, JSON.stringify(green));
        const changedAt = Date.now();
        await waitUntil(async () => ((await spriteColours())?.colours.join() === "34,170,68" ? true : undefined), { timeoutMs: 60_000, what: "the green pet" });
        // About a second; the generous bound only guards against a watch that stopped.
        assert.ok(Date.now() - changedAt < 15_000, `the pet changed ${Date.now() - changedAt} ms after the edit`);

        fs.writeFileSync(file, JSON.stringify({ ...green, frames: { idle: [["GGGG", "GG"]] } }));
        await page.locator("[data-pet-file-error]").filter({ hasText: "frames.idle: frame rows must have equal widths (1–32)." }).waitFor(WAIT);
        assert.equal((await spriteColours()).colours.join(), "34,170,68");
        fs.writeFileSync(file, JSON.stringify(green));
        await page.locator("[data-pet-file-error]").waitFor({ state: "detached", ...WAIT });
    });

    test("a save after the file changed on disk fails with the conflict and keeps the draft", async () => {
        const file = path.join(petsDir, "hero-custom.json");
        const editor = page.locator("[data-pet-editor]");
        await waitUntil(async () => ((await editor.inputValue()).includes('"frog"') ? true : undefined), { what: "the editor showing the file" });
        const draft = (await editor.inputValue()).replace('"Frog"', '"Mine"');
        await editor.fill(draft);
        // The watch has read the file; now it changes under the draft.
        fs.writeFileSync(file, JSON.stringify({ id: "frog", name: "Theirs", palette: { G: "#22aa44" }, frames: { idle: [["GG"]] } }));
        await page.locator("[data-pet-draft-kept]").waitFor(WAIT);
        // The watch has shown the new file (the note above); the draft was made from the old one,
        // so its save fails with the conflict, and both the draft and the file stay.
        await page.locator('[data-pet-action="apply"]').click();
        await page.locator('[data-pet-notice="error"]').filter({ hasText: "角色文件操作失败：" }).waitFor(WAIT);
        assert.equal(await editor.inputValue(), draft);
        assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).name, "Theirs");
    });

    test("the prompt for an agent reaches the clipboard with both paths", async () => {
        const file = path.join(petsDir, "hero-custom.json");
        await page.locator('[data-pet-action="copy-prompt"]').click();
        await page.locator('[data-pet-notice="success"]').filter({ hasText: "已复制 AI 创作提示词到剪贴板" }).waitFor(WAIT);
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        assert.ok(copied.includes(`角色配置文件：${JSON.stringify(file)}`), copied);
        assert.ok(copied.includes(`格式说明文件：${JSON.stringify(`${file}.guide.md`)}`), copied);
        assert.equal(copied.split("\n").length, 7);
        assert.deepEqual(page.errors, []);
    });
});

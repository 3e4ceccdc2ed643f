// The skills page end to end, against the real executable and real folders under a temporary home:
// create a skill, have a front-matter error refused, save the fix with Ctrl+S, see another
// program's edit show as the changed-on-disk banner and reload, switch the skill off and on, and
// import a folder for Claude and Codex at once.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeout: 60_000 };
const READY = 'main[data-settings-ready="true"]';
const PANEL = '[data-view="settings"]';

function skillText(name, description) {
    return `---\nname: ${name}\ndescription: ${description}\n---\n\n# ${name}\n`;
}

describe("the skills page", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let claudeDir;
    let agentsDir;
    let home;

    before(async () => {
        home = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "mivora-skills-home-"));
        claudeDir = path.join(home, ".claude");
        agentsDir = path.join(home, ".agents");
        app = await startMivora({
            env: { HOME: home, CLAUDE_CONFIG_DIR: claudeDir, CODEX_HOME: path.join(home, ".codex"), OPENCODE_CONFIG_DIR: undefined },
        });
        browser = await launchBrowser();
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(READY).waitFor(WAIT);
        await openSettingsPanel(page);
        await page.locator(`${PANEL} [data-settings-page="skills"]`).click();
        await page.locator('[data-settings-page-body="skills"]').waitFor(WAIT);
    });

    after(async () => {
        await browser?.close();
        await stopMivoraKeepingLog(app, "skills");
        if (home) fs.rmSync(home, { recursive: true, force: true });
    });

    const editor = () => page.locator("[data-skill-editor]");
    const saveButton = () => page.locator("[data-skill-save]");

    test("create, a refused save, the fixed save, a change on disk, off and on", async () => {
        await page.locator("[data-skills-add]").click();
        await page.locator("[data-skill-add-name]").fill("Demo Skill");
        await page.locator('[data-skill-add-target]').first().waitFor(WAIT);
        await page.locator("[data-skill-add-submit]").click();
        const dialog = page.locator('[data-skill-detail="claude:user:demo-skill"]');
        await dialog.waitFor(WAIT);
        const file = path.join(claudeDir, "skills", "demo-skill", "SKILL.md");
        const created = fs.readFileSync(file, "utf8");
        await waitUntil(async () => ((await editor().inputValue()) === created ? true : undefined), { timeoutMs: 60_000, what: "the editor's text" });

        // A name that differs from the folder: the check finds it and the save stays refused.
        await editor().fill(skillText("demo", "Broken on purpose."));
        await page.locator('[data-skill-issue="nameMismatch"]').waitFor(WAIT);
        assert.equal(await saveButton().isDisabled(), true);
        await editor().press("Control+s");
        assert.equal(fs.readFileSync(file, "utf8"), created);

        const fixed = skillText("demo-skill", "Fixed and saved.");
        await editor().fill(fixed);
        await page.locator('[data-skill-validation="valid"]').waitFor(WAIT);
        await editor().press("Control+s");
        await waitUntil(() => (fs.readFileSync(file, "utf8") === fixed ? true : undefined), { timeoutMs: 60_000, what: "the saved file" });

        // Another program edits the file; the next save keeps the draft and offers a reload.
        const outside = skillText("demo-skill", "Edited elsewhere.");
        fs.writeFileSync(file, outside);
        await editor().fill(fixed + "\nmine\n");
        await page.locator('[data-skill-validation="valid"]').waitFor(WAIT);
        await saveButton().click();
        await page.locator("[data-skill-changed-on-disk]").waitFor(WAIT);
        assert.equal(fs.readFileSync(file, "utf8"), outside);
        assert.equal(await editor().inputValue(), fixed + "\nmine\n");
        await page.locator("[data-skill-reload]").click();
        await page.locator("[data-skill-discard]").click();
        await waitUntil(async () => ((await editor().inputValue()) === outside ? true : undefined), { timeoutMs: 60_000, what: "the reloaded text" });
        await page.locator("[data-skill-changed-on-disk]").waitFor({ state: "detached", ...WAIT });

        // Off and on again from the management tab; the dialog follows the moved folder.
        await page.locator('[data-skill-tab="manage"]').click();
        await page.locator('[data-skill-toggle="claude:user:demo-skill"]').click();
        const disabled = path.join(claudeDir, "skills-disabled", "demo-skill", "SKILL.md");
        await waitUntil(() => (fs.existsSync(disabled) && !fs.existsSync(file) ? true : undefined), { timeoutMs: 60_000, what: "the disabled folder" });
        await page.locator('[data-skill-tab="manage"]').click();
        const toggle = page.locator('[data-skill-toggle="claude:user:demo-skill"]');
        // The list is read again after the move: until then the row may be missing, so each look is short.
        await waitUntil(async () => ((await toggle.getAttribute("aria-checked", { timeout: 1_000 }).catch(() => null)) === "false" ? true : undefined), { timeoutMs: 60_000, what: "the switch off" });
        await toggle.click();
        await waitUntil(() => (fs.existsSync(file) && !fs.existsSync(disabled) ? true : undefined), { timeoutMs: 60_000, what: "the enabled folder" });
        await page.locator(".ant-modal-close").first().click();
        await dialog.waitFor({ state: "detached", ...WAIT });
        assert.deepEqual(page.errors, []);
    });

    test("importing a folder for Claude and Codex fills both skills folders", async () => {
        const source = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "mivora-skills-source-"));
        const folder = path.join(source, "import-me");
        fs.mkdirSync(path.join(folder, "scripts"), { recursive: true });
        fs.writeFileSync(path.join(folder, "SKILL.md"), skillText("import-me", "Imported."));
        fs.writeFileSync(path.join(folder, "scripts", "run.sh"), "echo hi\n");

        await page.locator("[data-skills-add]").click();
        await page.locator('[data-skill-add-mode="import"]').click();
        await page.locator("[data-skill-add-folder]").fill(folder);
        await page.locator('[data-skill-add-agent="codex"]').click();
        await waitUntil(async () => ((await page.locator("[data-skill-add-target]").count()) === 2 ? true : undefined), { timeoutMs: 60_000, what: "two receiving folders" });
        await page.locator("[data-skill-add-submit]").click();
        await page.locator('[data-skill-detail="claude:user:import-me"]').waitFor(WAIT);
        for (const base of [path.join(claudeDir, "skills"), path.join(agentsDir, "skills")]) {
            assert.equal(fs.readFileSync(path.join(base, "import-me", "scripts", "run.sh"), "utf8"), "echo hi\n");
        }
        await page.locator(".ant-modal-close").first().click();
        await page.locator('[data-skill-row="claude:user:import-me"]').waitFor(WAIT);
        await page.locator('[data-skill-row="codex:user:import-me"]').waitFor(WAIT);
        assert.deepEqual(page.errors, []);
        fs.rmSync(source, { recursive: true, force: true });
    });
});

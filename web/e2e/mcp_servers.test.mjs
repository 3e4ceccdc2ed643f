// The hooks and MCP servers pages end to end, against the real executable with a throw-away HOME:
// a stdio and an http server are added, edited, tested and deleted for Claude Code and Codex
// through the page, and the agents' files hold what they should; a hook in Claude's settings shows
// its source and is deleted; Claude's theme, effort level and CLAUDE.md are read and written over
// the bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, openSettingsPanel, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const READY = 'main[data-settings-ready="true"]';
const PANEL = '[data-view="settings"]';
const WAIT = { timeout: 60_000 };

async function openSettings(page) {
    await openSettingsPanel(page);
}

async function showPage(page, id) {
    await page.locator(`${PANEL} [data-settings-page="${id}"]`).first().click();
    await page.locator(`[data-settings-page-body="${id}"]`).waitFor(WAIT);
}

function readJson(file) {
    return JSON.parse(fs.readFileSync(file, "utf8"));
}

async function fillForm(page, { name, type, command, args, url }) {
    const form = page.locator("[data-mcp-form]");
    await form.waitFor(WAIT);
    if (name !== undefined) await form.getByLabel("name", { exact: true }).fill(name);
    if (type !== undefined) await form.getByText(type, { exact: true }).click();
    if (command !== undefined) await form.getByLabel("command", { exact: true }).fill(command);
    if (args !== undefined) await form.getByLabel("args", { exact: true }).fill(args);
    if (url !== undefined) await form.getByLabel("url", { exact: true }).fill(url);
    await page.locator(".ant-modal-footer button.ant-btn-primary").click();
    await form.waitFor({ state: "detached", ...WAIT });
}

async function testServer(page, name, expected) {
    const row = page.locator(`[data-mcp-server="${name}"]`);
    await row.locator('[data-mcp-action="test"]').click();
    const result = row.locator("[data-mcp-test-result]");
    await result.waitFor(WAIT);
    assert.equal(await result.textContent(), expected);
}

async function deleteServer(page, name) {
    await page.locator(`[data-mcp-server="${name}"] [data-mcp-action="delete"]`).click();
    await page.locator(".ant-modal-confirm-btns button.ant-btn-dangerous").click();
    await page.locator(`[data-mcp-server="${name}"]`).waitFor({ state: "detached", ...WAIT });
}

describe("the hooks and MCP servers pages", TIMEOUT, () => {
    let app;
    let browser;
    let page;
    let listener;
    let port;

    before(async () => {
        app = await startMivora({ env: { CLAUDE_CONFIG_DIR: undefined, CODEX_HOME: undefined, CLAUDE_CODE_EFFORT_LEVEL: undefined } });
        listener = net.createServer((socket) => socket.destroy());
        await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
        port = listener.address().port;
        browser = await launchBrowser();
        page = await browser.newPage();
        await page.goto(app.url);
        await page.locator(READY).waitFor(WAIT);
        const stored = await invokeInPage(page, "get_persistent_settings", {});
        assert.equal(stored.ok, true, JSON.stringify(stored));
        const saved = await invokeInPage(page, "save_persistent_settings", { settings: { ...stored.value, language: "en" }, changedFields: ["language"] });
        assert.equal(saved.ok, true, JSON.stringify(saved));
        await page.waitForFunction(() => document.documentElement.lang === "en-US", null, WAIT);
        await openSettings(page);
    });

    after(async () => {
        listener?.close();
        await browser?.close();
        await stopMivoraKeepingLog(app, "mcp_servers");
    });

    test("Claude Code: a stdio and an http server are added, edited, tested and deleted", async () => {
        const state = path.join(app.dirs.home, ".claude.json");
        const before = '{\n  "numStartups": 3,\n  "tip": "\\"mcpServers\\": {}",\n  "mcpServers": {}\n}\n';
        fs.writeFileSync(state, before);
        await showPage(page, "mcpServers");
        await page.locator('[data-mcp-agent="claude"]').click();

        await page.locator('[data-mcp-action="add"]').click();
        await fillForm(page, { name: "local-tool", command: "cat" });
        await page.locator('[data-mcp-server="local-tool"]').waitFor(WAIT);
        assert.deepEqual(readJson(state).mcpServers, { "local-tool": { command: "cat" } });
        assert.equal(readJson(state).tip, '"mcpServers": {}');
        await testServer(page, "local-tool", "MCP server 'local-tool' started successfully");

        await page.locator('[data-mcp-server="local-tool"] [data-mcp-action="edit"]').click();
        await fillForm(page, { args: "-u\n" });
        await waitUntil(() => (readJson(state).mcpServers["local-tool"].args?.[0] === "-u" ? true : undefined), { timeoutMs: 60_000, what: "the edit in .claude.json" });

        await page.locator('[data-mcp-action="add"]').click();
        await fillForm(page, { name: "remote", type: "http", url: `http://127.0.0.1:${port}/mcp` });
        await page.locator('[data-mcp-server="remote"]').waitFor(WAIT);
        assert.deepEqual(readJson(state).mcpServers.remote, { type: "http", url: `http://127.0.0.1:${port}/mcp` });
        await testServer(page, "remote", "MCP server 'remote' is reachable");

        await deleteServer(page, "local-tool");
        await deleteServer(page, "remote");
        const after = fs.readFileSync(state, "utf8");
        assert.equal(after, '{\n  "numStartups": 3,\n  "tip": "\\"mcpServers\\": {}",\n  "mcpServers": {}\n}\n');
        assert.deepEqual(page.errors, []);
    });

    test("Codex: the same in config.toml, whose other keys stay", async () => {
        const config = path.join(app.dirs.home, ".codex", "config.toml");
        fs.mkdirSync(path.dirname(config), { recursive: true });
        fs.writeFileSync(config, '# mine\nmodel = "o3"\n');
        await page.locator('[data-mcp-agent="codex"]').click();
        await page.locator('[data-mcp-action="add"]').click();
        await fillForm(page, { name: "tool.v2", command: "cat", args: "-u" });
        await page.locator('[data-mcp-server="tool.v2"]').waitFor(WAIT);
        const text = fs.readFileSync(config, "utf8");
        assert.match(text, /^model = "o3"$/m);
        assert.match(text, /^\[mcp_servers\."tool\.v2"\]\nargs = \["-u"\]\ncommand = "cat"$/m);
        assert.equal(fs.readFileSync(`${config}.mivora-backup`, "utf8"), '# mine\nmodel = "o3"\n');
        await testServer(page, "tool.v2", "MCP server 'tool.v2' started successfully");

        await page.locator('[data-mcp-action="add"]').click();
        await fillForm(page, { name: "remote", type: "http", url: `127.0.0.1:${port}` });
        await testServer(page, "remote", "MCP server 'remote' is reachable");
        assert.match(fs.readFileSync(config, "utf8"), new RegExp(`^\\[mcp_servers\\.remote\\]\\nurl = "127\\.0\\.0\\.1:${port}"$`, "m"));

        await page.locator('[data-mcp-server="remote"] [data-mcp-action="edit"]').click();
        await fillForm(page, { url: `http://127.0.0.1:${port}/v2` });
        await waitUntil(() => (fs.readFileSync(config, "utf8").includes("/v2") ? true : undefined), { timeoutMs: 60_000, what: "the edit in config.toml" });

        await deleteServer(page, "tool.v2");
        await deleteServer(page, "remote");
        assert.equal(fs.readFileSync(config, "utf8"), 'model = "o3"\n\n[mcp_servers]\n');
        assert.deepEqual(page.errors, []);
    });

    test("a Claude hook shows where it comes from and is deleted", async () => {
        const settings = path.join(app.dirs.home, ".claude", "settings.json");
        fs.mkdirSync(path.dirname(settings), { recursive: true });
        const command = `node "${path.join(app.dirs.home, ".mivora", "agent-hooks", "mivora-agent-hook.cjs")}" --agent claude`;
        fs.writeFileSync(settings, JSON.stringify({ theme: "dark", hooks: { Stop: [{ matcher: "", hooks: [{ type: "command", command }] }] } }));
        await showPage(page, "hooks");
        await page.locator('[data-hook-agent="claude"]').click();
        await page.locator('[data-hook-group="mivora"]').waitFor(WAIT);
        await page.locator(".mivora-hook-row").first().click();
        const detail = page.locator("[data-hook-detail]");
        await detail.waitFor(WAIT);
        assert.equal(await detail.getAttribute("data-hook-source"), "mivora");
        await detail.locator('[data-hook-action="delete"]').click();
        await page.locator(".ant-modal-confirm-btns button.ant-btn-dangerous").click();
        await waitUntil(() => (JSON.stringify(readJson(settings)).includes("mivora-agent-hook") ? undefined : true), { timeoutMs: 60_000, what: "the hook removed" });
        assert.equal(readJson(settings).theme, "dark");
        assert.deepEqual(page.errors, []);
    });

    test("Claude's theme, effort level and CLAUDE.md over the bridge", async () => {
        const settings = path.join(app.dirs.home, ".claude", "settings.json");
        const theme = await invokeInPage(page, "set_claude_theme", { theme: "light", projectPath: null });
        assert.deepEqual(theme, { ok: true, value: { theme: "light", configuredTheme: "light", configPath: settings } });
        const wrong = await invokeInPage(page, "set_claude_theme", { theme: "Dark", projectPath: null });
        assert.equal(wrong.ok, false);
        const effort = await invokeInPage(page, "set_claude_effort_setting", { level: "HIGH", projectPath: null });
        assert.deepEqual(effort.value, { effectiveLevel: "high", configuredLevel: "high", source: "user-settings", configPath: settings });
        assert.equal(readJson(settings).effortLevel, "high");
        const read = await invokeInPage(page, "get_claude_effort_info", { projectPath: null });
        assert.deepEqual(read.value, effort.value);
        const saved = await invokeInPage(page, "save_claude_md", { scope: "user", content: "# rules\n", projectPath: null });
        assert.equal(saved.ok, true, JSON.stringify(saved));
        assert.equal(fs.readFileSync(path.join(app.dirs.home, ".claude", "CLAUDE.md"), "utf8"), "# rules\n");
        const detail = await invokeInPage(page, "get_claude_md_detail", { scope: "user", projectPath: null });
        assert.equal(detail.value.content, "# rules\n");
        assert.equal(detail.value.source, "user");
        const noProject = await invokeInPage(page, "get_claude_md_detail", { scope: "local", projectPath: null });
        assert.deepEqual(noProject, { ok: false, error: "当前未打开项目，无法读取本地 CLAUDE.local.md" });
    });
});

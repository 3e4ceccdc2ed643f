// The remote workspace end to end against a throw-away OpenSSH server on loopback: a host added in
// the window, the host-key question and the key's passphrase answered in the window, a shell
// session started and typed into, reattached after reconnecting, then stopped and forgotten.
// sshd serves the user running the test, with its own host key and authorized_keys; HOME of its
// sessions is a folder of the test's own. Skipped only when sshd is not installed.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, launchBrowser, startMivora, stopMivoraKeepingLog, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const SSHD = "/usr/sbin/sshd";
const PASSPHRASE = "e2e pass phrase";
const haveSshd = fs.existsSync(SSHD) && fs.existsSync("/usr/bin/ssh-keygen");

function freePort() {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function keygen(file, passphrase) {
    const run = spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", passphrase, "-f", file], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
}

async function startSshd(folder) {
    const home = path.join(folder, "remote-home");
    fs.mkdirSync(home, { recursive: true });
    keygen(path.join(folder, "host_key"), "");
    keygen(path.join(folder, "client_key"), PASSPHRASE);
    fs.copyFileSync(path.join(folder, "client_key.pub"), path.join(folder, "authorized_keys"));
    fs.writeFileSync(path.join(folder, "known_hosts"), "");
    const port = await freePort();
    fs.writeFileSync(path.join(folder, "sshd_config"), [
        `Port ${port}`, "ListenAddress 127.0.0.1", `HostKey ${path.join(folder, "host_key")}`, `PidFile ${path.join(folder, "sshd.pid")}`,
        `AuthorizedKeysFile ${path.join(folder, "authorized_keys")}`, "UsePAM no", "StrictModes no", "PasswordAuthentication no",
        "KbdInteractiveAuthentication no", "PubkeyAuthentication yes", "PermitRootLogin prohibit-password", "AllowTcpForwarding yes",
        "PrintMotd no", "PrintLastLog no", "UseDNS no", `SetEnv HOME=${home}`, "",
    ].join("\n"));
    fs.writeFileSync(path.join(folder, "ssh_config"), [
        "Host *", "  IdentityAgent none", "  IdentitiesOnly yes", `  UserKnownHostsFile ${path.join(folder, "known_hosts")}`,
        "  GlobalKnownHostsFile /dev/null", "  StrictHostKeyChecking ask", "  PasswordAuthentication no", "  LogLevel ERROR", "",
    ].join("\n"));
    if (process.getuid?.() === 0 && !fs.existsSync("/run/sshd")) fs.mkdirSync("/run/sshd", { mode: 0o755 });
    const sshd = spawn(SSHD, ["-D", "-e", "-f", path.join(folder, "sshd_config")], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    sshd.stderr.on("data", (chunk) => (log += chunk));
    await waitUntil(() => new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
        socket.on("error", () => resolve(undefined));
    }), { timeoutMs: 60_000, what: "sshd listening" }).catch((error) => {
        throw new Error(`${error.message}\n${log}`);
    });
    return { sshd, port, home, key: path.join(folder, "client_key"), options: `-F ${path.join(folder, "ssh_config")} -o UserKnownHostsFile=${path.join(folder, "known_hosts")}` };
}

describe("remote hosts", { skip: haveSshd ? false : "openssh-server is not installed" }, () => {
    let app;
    let browser;
    let server;
    let folder;
    before(async () => {
        folder = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-sshd-"));
        server = await startSshd(folder);
        app = await startMivora({ env: { MIVORA_SSH_OPTIONS: server.options } });
        browser = await launchBrowser();
    });
    after(async () => {
        server?.sshd.kill("SIGTERM");
        // A failed run may leave the host's service running: it is ours, end it by its pid.
        try {
            const descriptor = JSON.parse(fs.readFileSync(path.join(server.home, ".local/share/mivora/remote/server.json"), "utf8"));
            process.kill(descriptor.pid, "SIGTERM");
        } catch {
            // already stopped by the test
        }
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "remote_hosts.log");
        if (folder) fs.rmSync(folder, { recursive: true, force: true });
    });

    test("add a host, authenticate in the window, type in a session, reattach, stop and forget it", TIMEOUT, async () => {
        const page = await browser.newPage();
        await page.goto(app.url);
        await page.locator('[data-action="remote-workspace-toggle"]').click();
        await page.locator("[data-remote-sidebar]").waitFor({ timeout: 60_000 });

        await page.locator('[data-remote-sidebar] [data-action="remote-add-host"]').click();
        const editor = page.locator(".ant-modal").filter({ has: page.locator('input[data-field="target"]') });
        await editor.locator('input[data-field="name"]').fill("Loopback");
        await editor.locator('input[data-field="target"]').fill(`${os.userInfo().username}@127.0.0.1`);
        await editor.locator('input[data-field="port"]').fill(String(server.port));
        await editor.locator('input[data-field="identityFile"]').fill(server.key);
        await editor.locator(".ant-btn-primary").click();
        const row = page.locator("[data-remote-host]").filter({ hasText: "Loopback" });
        await row.waitFor({ timeout: 60_000 }).catch(async (error) => {
            const shown = await page.locator("[data-remote-error]").allTextContents();
            throw new Error(`${error.message}\nerrors shown: ${shown.join(" | ")}\npage: ${page.errors.join(" | ")}`);
        });
        await editor.waitFor({ state: "hidden", timeout: 60_000 });
        const hostId = await row.getAttribute("data-remote-host");

        const connection = async () => (await invokeInPage(page, "get_remote_connection", { hostId })).value;
        // Each prompt is looked for only in the output after the previous answer.
        let consumed = 0;
        const answer = async (prompt, reply) => {
            await waitUntil(async () => {
                const info = await connection();
                if (info === undefined || info.authOutput.length < consumed) consumed = 0;
                return info?.state === "authenticating" && prompt.test(info.authOutput.slice(consumed)) ? true : undefined;
            }, { timeoutMs: 90_000, what: `the prompt ${prompt}` });
            consumed = (await connection()).authOutput.length;
            const box = page.locator("[data-remote-quick-reply] input");
            await box.waitFor({ timeout: 60_000 });
            await box.fill(reply);
            await box.press("Enter");
        };
        const connected = () => page.locator('[data-remote-overview-state="connected"]').waitFor({ timeout: 120_000 });

        await row.locator('[data-action="remote-toggle-connection"]').click();
        await page.locator("[data-remote-auth-terminal]").waitFor({ timeout: 60_000 });
        await answer(/continue connecting.*\?\s*$/s, "yes");
        await answer(/passphrase.*:\s*$/s, PASSPHRASE);
        await connected();
        const overview = page.locator("[data-remote-overview]");
        assert.equal(await overview.textContent().then((text) => text.includes(PASSPHRASE)), false);

        // A shell session: type and see the echo.
        await page.locator('[data-action="remote-open-shell"]').click();
        const terminal = page.locator(".mivora-remote-terminal");
        await terminal.waitFor({ timeout: 60_000 });
        const sessionId = await terminal.getAttribute("data-remote-session");
        await page.locator(`[data-remote-tab-body="${sessionId}"] [data-remote-task-state]`).waitFor({ timeout: 60_000 });
        const echoed = terminal.locator(".xterm-rows").filter({ hasText: "e2e-42-ok" });
        await waitUntil(async () => {
            await terminal.click();
            await page.keyboard.type("echo e2e-$((40+2))-ok\r");
            return (await echoed.count()) > 0 ? true : undefined;
        }, { timeoutMs: 90_000, intervalMs: 3_000, what: "the echo" });

        // Disconnect and connect again: only the passphrase is asked, and the session is reattached.
        await page.locator('.mivora-remote-tabs-end [data-action="remote-connect"]').click();
        await page.locator('[data-remote-tab="' + sessionId + '"] .mivora-remote-dot.is-disconnected').waitFor({ timeout: 60_000 });
        await page.locator('.mivora-remote-tabs-end [data-action="remote-connect"]').click();
        await page.locator('.mivora-remote-tabs [role="tab"]').first().click();
        await answer(/passphrase.*:\s*$/s, PASSPHRASE);
        await page.locator('[data-remote-tab="' + sessionId + '"] .mivora-remote-dot:not(.is-disconnected)').waitFor({ timeout: 120_000 });
        await page.locator(`[data-remote-tab="${sessionId}"]`).click();
        await terminal.locator(".xterm-rows").filter({ hasText: "e2e-42-ok" }).waitFor({ timeout: 60_000 });

        // Stop it, then remove its record.
        await page.locator('[data-action="remote-stop-session"]').click();
        await page.locator(".ant-modal .ant-btn-dangerous").click();
        await page.locator('[data-action="remote-forget-session"]').waitFor({ timeout: 60_000 });
        await page.locator('[data-action="remote-forget-session"]').click();
        await page.locator(".ant-modal .ant-btn-dangerous").click();
        await page.locator(`[data-remote-session-row="${sessionId}"]`).waitFor({ state: "detached", timeout: 60_000 });
        const listed = await invokeInPage(page, "remote_request", { hostId, method: "sessions.list", params: {} });
        assert.deepEqual(listed, { ok: true, value: [] });
        const stopped = await invokeInPage(page, "remote_request", { hostId, method: "server.stop", params: {} });
        assert.deepEqual(stopped, { ok: true, value: true });
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });
});

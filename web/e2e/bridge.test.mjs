// The bridge end to end: the page served by the real executable, calls through the page's own
// bridge module, and the server's refusals checked from node directly.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { launchBrowser, startMivora, stopMivoraKeepingLog } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };

let app;
let browser;
let page;

before(async () => {
    app = await startMivora();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(app.url);
});

after(async () => {
    await browser?.close();
    await stopMivoraKeepingLog(app, "bridge");
});

/** Calls a command through window.__MIVORA_BRIDGE__ and returns its outcome as a plain record. */
function call(cmd, args) {
    return page.evaluate(
        async ([cmd, args]) => {
            try {
                return { ok: true, value: await window.__MIVORA_BRIDGE__.invoke(cmd, args) };
            } catch (error) {
                return { ok: false, error };
            }
        },
        [cmd, args],
    );
}

describe("the page", TIMEOUT, () => {
    test("loads from the executable and shows Mivora and its window label", async () => {
        await page.locator("main.mivora-main[data-window-label]").waitFor({ timeout: 60_000 });
        assert.equal(await page.locator("main.mivora-main").getAttribute("data-window-label"), "main");
        assert.equal(await page.evaluate(() => window.__MIVORA_BRIDGE__.currentWindowLabel()), "main");
        assert.deepEqual(page.errors, []);
    });

    test("takes the credential out of the address and keeps it for the tab", async () => {
        assert.ok(app.credential, "the printed address carries a credential");
        assert.equal(new URL(page.url()).hash, "");
        assert.equal(await page.evaluate(() => sessionStorage.getItem("mivora.bridge.credential")), app.credential);
    });

    test("a sync command: get_hook_ingest_config", async () => {
        const result = await call("get_hook_ingest_config");
        assert.equal(result.ok, true, JSON.stringify(result));
        assert.deepEqual(Object.keys(result.value).sort(), ["port", "token"]);
        assert.ok(Number.isInteger(result.value.port) && result.value.port > 0, `port ${result.value.port}`);
        assert.match(result.value.token, /^[0-9a-f]{64}$/);
    });

    test("an async command: get_workspace_restore_enabled", async () => {
        assert.deepEqual(await call("get_workspace_restore_enabled"), { ok: true, value: true });
    });

    test("set_workspace_restore_enabled answers null, tells listeners, and sticks", async () => {
        const outcome = await page.evaluate(async () => {
            const bridge = window.__MIVORA_BRIDGE__;
            let received;
            const event = new Promise((resolve) => {
                received = resolve;
            });
            const unlisten = await bridge.listen("workspace-restore-settings-changed", (payload) => received(payload));
            try {
                const value = await bridge.invoke("set_workspace_restore_enabled", { enabled: false });
                const payload = await Promise.race([
                    event,
                    new Promise((resolve) => setTimeout(() => resolve("no event within 5 s"), 5000)),
                ]);
                return { value, payload };
            } finally {
                unlisten();
            }
        });
        assert.deepEqual(outcome, { value: null, payload: false });
        assert.deepEqual(await call("get_workspace_restore_enabled"), { ok: true, value: false });
    });

    test("rejections come back exactly as the back end words them", async () => {
        const cases = [
            { cmd: "no_such_command", args: undefined, error: "Command no_such_command not found" },
            {
                cmd: "set_workspace_restore_enabled",
                args: {},
                error:
                    "invalid args `enabled` for command `set_workspace_restore_enabled`: " +
                    "command set_workspace_restore_enabled missing required key enabled",
            },
        ];
        for (const { cmd, args, error } of cases) {
            assert.deepEqual(await call(cmd, args), { ok: false, error }, `${cmd} ${JSON.stringify(args)}`);
        }

        const wrongType = await call("set_workspace_restore_enabled", { enabled: "yes" });
        assert.equal(wrongType.ok, false);
        assert.equal(typeof wrongType.error, "string");
        const prefix = "invalid args `enabled` for command `set_workspace_restore_enabled`: ";
        assert.ok(wrongType.error.startsWith(prefix), wrongType.error);
        assert.ok(wrongType.error.length > prefix.length, "the cause follows the prefix");
        // A refused call changes nothing.
        assert.deepEqual(await call("get_workspace_restore_enabled"), { ok: true, value: false });
    });

    test("a page whose window another socket took over stays closed instead of fighting back", async () => {
        // A second socket for the same window takes the window over; the page is told so by its
        // close code and must not reconnect (two pages on one window would otherwise evict each
        // other forever). Reconnecting after a plain drop is covered by the unit tests.
        const keptFor = await new Promise((resolve, reject) => {
            const socket = new WebSocket(`ws://127.0.0.1:${app.port}/bridge?w=${app.credential}`, {
                origin: `http://127.0.0.1:${app.port}`,
            });
            const started = Date.now();
            const timer = setTimeout(() => {
                socket.close();
                resolve(Date.now() - started);
            }, 1500);
            socket.once("close", () => {
                clearTimeout(timer);
                resolve(Date.now() - started);
            });
            socket.once("error", reject);
        });
        assert.ok(keptFor >= 1400, `the page took its window back after ${keptFor} ms`);
        const outcome = await page.evaluate(() =>
            window.__MIVORA_BRIDGE__.invoke("get_workspace_restore_enabled").then(
                () => "answered",
                (error) => error,
            ),
        );
        assert.equal(outcome, "bridge disconnected");
    });
});

/** A plain GET with a chosen Host header. */
function get(port, host, pathname = "/index.html") {
    return new Promise((resolve, reject) => {
        const request = http.request(
            { host: "127.0.0.1", port, path: pathname, method: "GET", setHost: false, headers: host === null ? {} : { Host: host } },
            (response) => {
                response.resume();
                response.on("end", () => resolve({ status: response.statusCode, headers: response.headers }));
            },
        );
        request.setTimeout(5000, () => request.destroy(new Error("no answer within 5 s")));
        request.on("error", reject);
        request.end();
    });
}

/** Opens a bridge socket from node; resolves with the first frame, or with the refusal's status. */
function upgrade({ port, credential, origin, host }) {
    const query = credential === undefined ? "" : `?w=${encodeURIComponent(credential)}`;
    return new Promise((resolve, reject) => {
        const socket = new WebSocket(`ws://127.0.0.1:${port}/bridge${query}`, {
            ...(origin === undefined ? {} : { origin }),
            ...(host === undefined ? {} : { headers: { Host: host } }),
            handshakeTimeout: 5000,
        });
        socket.once("unexpected-response", (_request, response) => {
            response.resume();
            resolve({ refused: response.statusCode });
            socket.terminate();
        });
        socket.once("message", (data, isBinary) => {
            resolve({ first: isBinary ? data : JSON.parse(data.toString("utf8")) });
            socket.close();
        });
        socket.once("close", (code) => resolve({ closed: code }));
        socket.once("error", (error) => {
            if (error.message.startsWith("Unexpected server response")) return;
            reject(error);
        });
    });
}

describe("the bridge server", TIMEOUT, () => {
    // A window has one live socket: a new one replaces the old. Close the page first so that its
    // reconnecting cannot take the window's socket away from these tests.
    before(async () => {
        await page.close();
    });

    test("serves only under its own Host, and never sends CORS headers", async () => {
        const { port } = app;
        const cases = [
            { host: `127.0.0.1:${port}`, status: 200 },
            { host: `localhost:${port}`, status: 200 },
            { host: "evil.example", status: 421 },
            { host: `evil.example:${port}`, status: 421 },
            { host: `127.0.0.1:${port + 1}`, status: 421 },
            { host: "127.0.0.1", status: 421 },
            { host: `127.0.0.1:${port}.evil.example`, status: 421 },
            // Without any Host the request is malformed HTTP/1.1 too: either refusal will do.
            { host: null, status: [400, 421] },
        ];
        for (const { host, status } of cases) {
            const response = await get(port, host);
            if (Array.isArray(status)) assert.ok(status.includes(response.status), `Host ${host}: ${response.status}`);
            else assert.equal(response.status, status, `Host ${host}`);
            const cors = Object.keys(response.headers).filter((name) => name.startsWith("access-control-"));
            assert.deepEqual(cors, [], `Host ${host}`);
            if (status === 200) assert.match(response.headers["content-type"] ?? "", /^text\/html/);
        }
    });

    test("refuses upgrades from foreign origins and unknown credentials", async () => {
        const { port, credential } = app;
        const own = `http://127.0.0.1:${port}`;
        const cases = [
            { name: "no Origin", credential },
            { name: "a foreign Origin", credential, origin: "http://evil.example" },
            { name: "another port's Origin", credential, origin: `http://127.0.0.1:${port + 1}` },
            { name: "an https Origin", credential, origin: `https://127.0.0.1:${port}` },
            { name: "the null Origin", credential, origin: "null" },
            { name: "an unknown credential", credential: "0".repeat(32), origin: own },
            { name: "a credential with a suffix", credential: `${credential}0`, origin: own },
            { name: "an empty credential", credential: "", origin: own },
            { name: "no credential", origin: own },
        ];
        for (const { name, ...options } of cases) {
            const outcome = await upgrade({ port, ...options });
            assert.deepEqual(outcome, { refused: 403 }, name);
        }
        const foreignHost = await upgrade({ port, credential, origin: own, host: "evil.example" });
        assert.ok(foreignHost.refused === 421 || foreignHost.refused === 403, JSON.stringify(foreignHost));
    });

    test("accepts its own origin with the window's credential and says hello", async () => {
        for (const origin of [`http://127.0.0.1:${app.port}`, `http://localhost:${app.port}`]) {
            const outcome = await upgrade({ port: app.port, credential: app.credential, origin });
            assert.deepEqual(outcome, { first: { t: "hello", label: "main", protocol: 1 } }, origin);
        }
    });

    test("listens on 127.0.0.1 only", async () => {
        const connect = (host) =>
            new Promise((resolve) => {
                const socket = net.connect({ host, port: app.port });
                socket.setTimeout(3000, () => {
                    socket.destroy();
                    resolve("timeout");
                });
                socket.once("connect", () => {
                    socket.destroy();
                    resolve("connected");
                });
                socket.once("error", (error) => resolve(error.code));
            });
        assert.equal(await connect("127.0.0.1"), "connected");
        // A socket bound to every address, or to the loopback interface as a whole, would take these.
        for (const host of ["127.0.0.2", "::1"]) {
            const outcome = await connect(host);
            assert.notEqual(outcome, "connected", `${host} reached the bridge`);
        }
    });

    test("prints only the address on standard output", () => {
        assert.equal(app.stdout(), `${app.url}\n`);
    });
});

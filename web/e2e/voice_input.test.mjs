// Voice input end to end: a headless Mivora given an X display (Xvfb, started here when there is
// none), its pages in Chromium with a fake microphone that plays a sentence espeak-ng spoke, and
// the two outside services (real-time recognition over a TLS websocket, chat completions for the
// polishing) played by a loopback fake reached through the test-only outside-address override.
//
// The window in front is a bare X window that a stand-in window manager names active; the project
// window's page is taken to be shown in it (MIVORA_WINDOW_HANDLE_FILE), so the text goes the own
// page's way: the paste script, evaluated in the page over the bridge, pastes into the focused
// terminal. The voice worker's page runs in a tab of its own (a headless run names it when
// MIVORA_ANNOUNCE_HIDDEN_WINDOWS=1), and the overlay's page is opened once the worker shows it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import {
    CHROMIUM_EXECUTABLE,
    CHROMIUM_FLAGS,
    invokeInPage,
    openFromLauncher,
    openNewTerminal,
    startMivora,
    stopMivoraKeepingLog,
    terminalRows,
    terminalSelector,
    waitForRow,
    waitUntil,
    windowLines,
} from "./harness.mjs";

const TIMEOUT = { timeout: 900_000 };
const WAIT = { timeoutMs: 60_000, intervalMs: 100 };
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures");
const PYTHON = "/usr/bin/python3"; // Debian's, with python3-websockets
const SPOKEN = "hello world from mivora";
const POLISHED = "Hello world from Mivora.";
const ASR_KEY = "sk-e2e-asr-key";
const POLISH_KEY = "sk-e2e-polish-key";

let scratch;
let xvfb;
let display;
let frontWindow;
let fake;
let app;
let context;
let main;
let worker;
let overlay;
let sessionId;
// The module text of the first paste, as the page fetched it.
let capturedPasteModule = null;

function spawnTracked(command, args, options = {}) {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    child.stderrText = "";
    child.stderr?.setEncoding("utf8");
    child.stderr?.on("data", (chunk) => (child.stderrText += chunk));
    return child;
}

function stop(child) {
    if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}

/** The lines a child prints, as they come. */
function lines(child) {
    const seen = [];
    readline.createInterface({ input: child.stdout }).on("line", (line) => seen.push(line));
    return seen;
}

/** A display of our own (the test names its active window, which a desktop's window manager
 * would fight over); the environment's only when Xvfb cannot start; none when neither is there. */
async function startDisplay() {
    const fallback = (why) => (process.env.DISPLAY ? { display: process.env.DISPLAY } : { skip: why });
    let child;
    try {
        child = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"], {
            stdio: ["ignore", "ignore", "pipe", "pipe"],
        });
    } catch {
        return fallback("Xvfb is not installed and there is no DISPLAY");
    }
    const number = await new Promise((resolve) => {
        let text = "";
        const timer = setTimeout(() => resolve(null), 30_000);
        child.once("error", () => resolve(null));
        child.once("exit", () => resolve(null));
        child.stdio[3].on("data", (chunk) => {
            text += chunk;
            if (text.includes("\n")) {
                clearTimeout(timer);
                resolve(text.trim());
            }
        });
    });
    if (number === null) {
        stop(child);
        return fallback("Xvfb could not start and there is no DISPLAY");
    }
    return { display: `:${number}`, child };
}

async function startFake() {
    const key = path.join(scratch, "key.pem");
    const cert = path.join(scratch, "cert.pem");
    execFileSync("openssl", [
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
        "-subj", "/CN=dashscope.aliyuncs.com", "-addext", "subjectAltName=DNS:dashscope.aliyuncs.com,DNS:api.deepseek.com",
        "-keyout", key, "-out", cert,
    ], { stdio: "ignore" });
    const config = path.join(scratch, "fake.json");
    const child = spawnTracked(PYTHON, [path.join(fixtures, "fake-dashscope.py"), config, cert, key]);
    const log = lines(child);
    const service = {
        child,
        cert,
        log,
        configure(answer) {
            fs.writeFileSync(config, JSON.stringify({ asrText: SPOKEN, polished: POLISHED, ...answer }));
        },
        records: () => log.slice(1).map((line) => JSON.parse(line)),
    };
    service.configure({});
    const ports = await waitUntil(() => (log.length > 0 ? JSON.parse(log[0]) : undefined), { ...WAIT, what: `the fake's ports (${child.stderrText})` });
    return { ...service, ports };
}

/** The capsule's phases as the overlay page showed them, in order. */
async function watchOverlayPhases(page) {
    await page.evaluate(() => {
        window.__phases = [];
        const note = () => {
            const capsule = document.querySelector(".mivora-voice-capsule");
            const phase = capsule ? capsule.getAttribute("data-phase") : "hidden";
            if (window.__phases.at(-1) !== phase) window.__phases.push(phase);
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
}
const overlayPhases = (page) => page.evaluate(() => window.__phases);

async function holdShortcut(page, whileHeld) {
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.down("KeyV");
    try {
        await whileHeld();
    } finally {
        await page.keyboard.up("KeyV");
        await page.keyboard.up("Shift");
        await page.keyboard.up("Control");
    }
}

const countOf = (kind) => fake.records().filter((r) => r.kind === kind).length;

/** Holds the shortcut until the service has been sent some of the microphone's audio. */
async function dictate() {
    const audioBefore = countOf("audio");
    await focusTerminal();
    await holdShortcut(main, async () => {
        await waitForWorkerPhase("recording");
        await waitUntil(() => (countOf("audio") > audioBefore ? true : undefined), { ...WAIT, what: "audio at the service" });
    });
}

/** The worker's phase, as the main window's trigger follows it. */
async function waitForWorkerPhase(phase) {
    if (process.env.VOICE_E2E_DEBUG) console.error(new Date().toISOString(), "waiting for", phase);
    await waitUntil(async () => ((await worker.evaluate(() => window.__voicePhase)) === phase ? true : undefined), {
        ...WAIT,
        what: `the worker in phase ${phase}`,
    });
}

async function focusTerminal() {
    await main.locator(`${terminalSelector(sessionId)} textarea`).focus();
}

const terminalText = async () => (await terminalRows(main, sessionId)).join("\n");

async function openOverlayPage() {
    if (overlay) return;
    const line = await waitUntil(() => windowLines(app).find((w) => w.label === "voice-overlay"), { ...WAIT, what: "the overlay window" });
    overlay = await context.newPage();
    await overlay.goto(line.url);
    await overlay.locator("body").waitFor({ timeout: 60_000 });
    await watchOverlayPhases(overlay);
}

async function settingsPatch(page, patch) {
    const stored = await invokeInPage(page, "get_persistent_settings", {});
    assert.equal(stored.ok, true, JSON.stringify(stored));
    const saved = await invokeInPage(page, "save_persistent_settings", { settings: { ...stored.value, ...patch }, changedFields: Object.keys(patch) });
    assert.equal(saved.ok, true, JSON.stringify(saved));
}

let skipReason = null;

describe("voice input", TIMEOUT, () => {
    before(async () => {
        scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-voice-"));
        const shown = await startDisplay();
        if (shown.skip) {
            skipReason = shown.skip;
            return;
        }
        xvfb = shown.child;
        display = shown.display;

        frontWindow = spawnTracked(PYTHON, [path.join(fixtures, "x-front-window.py")], { env: { ...process.env, DISPLAY: display } });
        const frontLines = lines(frontWindow);
        const frontId = await waitUntil(() => frontLines[0], { ...WAIT, what: `the front window (${frontWindow.stderrText})` });

        // The sentence the fake microphone plays, over and over (Chromium converts its rate).
        const speech = path.join(scratch, "speech.wav");
        execFileSync("espeak-ng", ["-w", speech, SPOKEN]);

        fake = await startFake();
        const override = path.join(scratch, "outside.json");
        fs.writeFileSync(override, JSON.stringify({
            connectTo: [`dashscope.aliyuncs.com:443:127.0.0.1:${fake.ports.ws}`, `api.deepseek.com:443:127.0.0.1:${fake.ports.https}`],
            caFile: fake.cert,
        }));
        const handles = path.join(scratch, "window-handles");
        fs.writeFileSync(handles, "");
        app = await startMivora({
            env: {
                DISPLAY: display,
                MIVORA_OUTSIDE_OVERRIDE: override,
                MIVORA_ANNOUNCE_HIDDEN_WINDOWS: "1",
                MIVORA_WINDOW_HANDLE_FILE: handles,
                HTTPS_PROXY: undefined,
                https_proxy: undefined,
                ALL_PROXY: undefined,
                all_proxy: undefined,
            },
        });

        const profile = path.join(scratch, "chromium");
        context = await chromium.launchPersistentContext(profile, {
            executablePath: CHROMIUM_EXECUTABLE,
            headless: true,
            args: [
                ...CHROMIUM_FLAGS,
                "--use-fake-ui-for-media-stream",
                "--use-fake-device-for-media-stream",
                `--use-file-for-fake-audio-capture=${speech}`,
                "--autoplay-policy=no-user-gesture-required",
            ],
            env: { ...process.env, DISPLAY: display },
        });

        const folder = path.join(app.dirs.root, "project");
        fs.mkdirSync(folder, { mode: 0o700 });
        const launcher = await context.newPage();
        await launcher.goto(app.url);
        ({ page: main } = await openFromLauncher(app, { newPage: () => context.newPage() }, launcher, folder, "current_window"));
        const label = await main.evaluate(() => window.__MIVORA_BRIDGE__.currentWindowLabel());
        fs.writeFileSync(handles, `${label} ${frontId}\n`);

        await settingsPatch(main, {
            asrModel: "qwen-audio-3.0-asr-flash-streaming",
            asrRegion: "beijing",
            asrApiKey: ASR_KEY,
            voicePolishEnabled: true,
            voicePolishProvider: "deepseek",
            voicePolishApiKey: POLISH_KEY,
        });

        const workerLine = await waitUntil(() => windowLines(app).find((w) => w.label === "voice-worker"), { ...WAIT, what: "the worker window" });
        worker = await context.newPage();
        await worker.addInitScript(() => {
            // Follows the worker's phase the way the main window's trigger does.
            window.__voicePhase = "idle";
            const follow = () => {
                const bridge = window.__MIVORA_BRIDGE__;
                if (!bridge) return setTimeout(follow, 50);
                void bridge.listen("voice-worker-phase", (phase) => {
                    window.__voicePhase = phase;
                    console.info("phase", phase, Date.now());
                });
                void bridge.listen("voice-worker-control", (c) => console.info("control", JSON.stringify(c), Date.now()));
                void bridge.listen("voice-live-asr-event", (c) => console.info("live", JSON.stringify(c), Date.now()));
                void bridge.listen("voice-worker-error", (c) => console.info("error", JSON.stringify(c), Date.now()));
            };
            follow();
        });
        worker.on("console", (m) => process.env.VOICE_E2E_DEBUG && console.error("worker:", m.type(), m.text()));
        main.on("console", (m) => process.env.VOICE_E2E_DEBUG && console.error("main:", m.type(), m.text()));
        await worker.goto(workerLine.url);

        sessionId = await openNewTerminal(main);
    });

    after(async () => {
        await context?.close().catch(() => {});
        if (app) await stopMivoraKeepingLog(app, "voice_input");
        stop(fake?.child);
        frontWindow?.stdin.end();
        stop(frontWindow);
        stop(xvfb);
        if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    });

    test("holding the in-window shortcut records, and the polished text arrives in the focused terminal", async (t) => {
        if (skipReason) return t.skip(skipReason);
        fake.configure({});
        let pasteModule = null;
        await main.route("**/page-eval/*.js", async (route) => {
            const response = await route.fetch();
            pasteModule = await response.text();
            await route.fulfill({ response, body: pasteModule });
        });
        await focusTerminal();
        await holdShortcut(main, async () => {
            await waitForWorkerPhase("recording");
            await openOverlayPage();
            await overlay.locator('.mivora-voice-capsule[data-phase="recording"]').waitFor({ timeout: 60_000 });
            // Long enough for some of the spoken sentence to reach the service.
            await waitUntil(async () => {
                const shown = /(\d\d):(\d\d)/.exec(await overlay.evaluate(() => document.body.textContent ?? ""));
                return shown && Number(shown[1]) * 60 + Number(shown[2]) >= 2 ? true : undefined;
            }, { ...WAIT, what: "two seconds of recording" });
        });
        await waitForRow(main, sessionId, new RegExp(POLISHED.replace(".", "\\.")), { timeoutMs: 60_000 });
        await waitUntil(async () => ((await overlayPhases(overlay)).includes("done") ? true : undefined), { ...WAIT, what: "the overlay showing done" });

        const phases = await overlayPhases(overlay);
        assert.ok(phases.indexOf("recording") < phases.indexOf("done"), JSON.stringify(phases));
        const records = fake.records();
        const run = records.find((r) => r.kind === "run-task");
        assert.equal(run.body.payload.model, "qwen-audio-3.0-asr-flash-streaming");
        assert.equal(records.find((r) => r.kind === "ws-open").authorization, `Bearer ${ASR_KEY}`);
        const finish = records.find((r) => r.kind === "finish-task");
        // 16 kHz 16-bit blocks of the fake microphone: the spoken sentence, not silence.
        assert.ok(finish.audioBytes >= 8192 && finish.audioBytes % 8192 === 0, JSON.stringify(finish));
        assert.ok(finish.peak > 1000, JSON.stringify(finish));
        const chats = records.filter((r) => r.kind === "chat");
        assert.deepEqual(chats.map((c) => c.review), [false, true]);
        assert.equal(chats[0].user, SPOKEN);
        // Delivered by the page's paste, as a bracketed paste of the shell's: not typed, no Enter.
        assert.ok(pasteModule?.startsWith("export default ("), String(pasteModule));
        assert.ok(pasteModule.includes(JSON.stringify(POLISHED)));
        await main.unroute("**/page-eval/*.js");
        capturedPasteModule = pasteModule;
        await waitForWorkerPhase("idle");
    });

    test("the paste script alone: true into the focused terminal input, false elsewhere, null past its deadline", async (t) => {
        if (skipReason) return t.skip(skipReason);
        assert.ok(capturedPasteModule, "the first case captured the script");
        const script = capturedPasteModule.replace(/^export default \(\n/, "").replace(/\n\);\n$/, "");
        const deadline = Number(/,\s*(\d+)\)\s*$/.exec(script)?.[1]);
        assert.ok(deadline > 0, script);
        const origin = new URL(app.url).origin;
        const probe = await context.newPage();
        // A page of the application's origin that is not the application: a text area with the
        // terminal's entry point and one without.
        await probe.route(`${origin}/paste-probe.html`, (route) =>
            route.fulfill({
                contentType: "text/html",
                body: '<textarea id="term"></textarea><textarea id="plain"></textarea><script>' +
                    'window.pasted=[];document.getElementById("term").mivoraPasteVoiceText=(t)=>window.pasted.push(t);</script>',
            }),
        );
        await probe.route("http://localhost:*/paste-probe.html", (route) =>
            route.fulfill({ contentType: "text/html", body: '<textarea id="term"></textarea><script>document.getElementById("term").mivoraPasteVoiceText=()=>{};</script>' }),
        );
        await probe.goto(`${origin}/paste-probe.html`);
        const run = (page, focus, clock) =>
            page.evaluate(([focus, script, clock]) => {
                document.getElementById(focus)?.focus();
                if (clock !== null) Date.now = () => clock;
                return (0, eval)(script);
            }, [focus, script, clock]);
        const before = deadline - 2000;
        assert.equal(await run(probe, "term", before), true);
        assert.deepEqual(await probe.evaluate(() => window.pasted), [POLISHED]);
        assert.equal(await run(probe, "plain", before), false);
        await probe.evaluate(() => document.activeElement?.blur());
        assert.equal(await run(probe, "none", before), false);
        assert.equal(await run(probe, "term", deadline), null);
        assert.deepEqual(await probe.evaluate(() => window.pasted), [POLISHED]);
        const elsewhere = await context.newPage();
        await elsewhere.goto(`http://localhost:${new URL(app.url).port}/paste-probe.html`);
        assert.equal(await run(elsewhere, "term", before), false);
        await elsewhere.close();
        await probe.close();
    });

    test("a result of 嗯 delivers nothing and polishes nothing", async (t) => {
        if (skipReason) return t.skip(skipReason);
        fake.configure({ asrText: "嗯" });
        const chatsBefore = fake.records().filter((r) => r.kind === "chat").length;
        const finishedBefore = fake.records().filter((r) => r.kind === "finished").length;
        const shownBefore = await terminalText();
        await dictate();
        await waitForWorkerPhase("error");
        await waitUntil(() => (fake.records().filter((r) => r.kind === "finished").length > finishedBefore ? true : undefined), WAIT);
        // The service did hear something and answered 嗯.
        const finish = fake.records().filter((r) => r.kind === "finish-task").at(-1);
        assert.ok(finish.audioBytes > 0, JSON.stringify(finish));
        assert.equal(fake.records().filter((r) => r.kind === "finished").at(-1).text, "嗯");
        await overlay.locator('.mivora-voice-capsule[data-phase="error"]').waitFor({ timeout: 60_000 });
        await waitForWorkerPhase("idle");
        assert.equal(await terminalText(), shownBefore);
        assert.equal(fake.records().filter((r) => r.kind === "chat").length, chatsBefore);
    });

    test("Esc while transcribing cancels, and the late result is dropped", async (t) => {
        if (skipReason) return t.skip(skipReason);
        fake.configure({ asrText: "late words", polished: "Late words.", finishDelayMs: 4000 });
        const finishesBefore = fake.records().filter((r) => r.kind === "finish-task").length;
        const closedBefore = fake.records().filter((r) => r.kind === "ws-closed").length;
        await dictate();
        await waitUntil(() => (fake.records().filter((r) => r.kind === "finish-task").length > finishesBefore ? true : undefined), WAIT);
        assert.ok(fake.records().filter((r) => r.kind === "finish-task").at(-1).audioBytes > 0);
        await main.keyboard.press("Escape");
        await waitForWorkerPhase("idle");
        // The fake closes its side only once its late answer found the socket gone.
        await waitUntil(() => (fake.records().filter((r) => r.kind === "ws-closed").length > closedBefore ? true : undefined), WAIT);
        assert.ok(!fake.records().some((r) => r.kind === "finished" && r.text === "late words"), "the cancelled session's socket was still open");
        assert.doesNotMatch(await terminalText(), /Late words|late words/);
        assert.equal(await worker.evaluate(() => window.__voicePhase), "idle");
    });

    test("the voice settings' two live checks pass against the services and fail against failing ones", async (t) => {
        if (skipReason) return t.skip(skipReason);
        fake.configure({ polished: null });
        const open = async () => {
            const panel = main.locator('[data-view="settings"]');
            await waitUntil(async () => {
                if ((await panel.count()) > 0 && (await panel.isVisible())) return true;
                await main.keyboard.press("Control+Comma");
                return undefined;
            }, { ...WAIT, intervalMs: 500, what: "the settings panel" });
            await main.locator('[data-view="settings"] [data-settings-page="voiceRecognition"]').click();
            await main.locator('[data-settings-page-body="voiceRecognition"]').waitFor({ timeout: 60_000 });
        };
        await open();
        const recognition = main.locator('[data-settings-row="asrTest"] button');
        const polishing = main.locator('[data-settings-row="voicePolishTest"] button');

        await recognition.click();
        await main.getByText("API Key、模型与 ASR 接口验证成功！").first().waitFor({ timeout: 60_000 });
        const chatsBefore = fake.records().filter((r) => r.kind === "chat").length;
        await polishing.click();
        const sample = await waitUntil(() => fake.records().filter((r) => r.kind === "chat").slice(chatsBefore).find((r) => !r.review)?.user, WAIT);
        const dialog = main.locator(".ant-modal-confirm");
        await dialog.getByText(sample.trim()).waitFor({ timeout: 60_000 });
        await dialog.locator("button").last().click();
        await dialog.waitFor({ state: "detached", timeout: 60_000 });

        fake.configure({ failAsr: true, failChat: true });
        await recognition.click();
        await main.getByText("Invalid API-key provided.").first().waitFor({ timeout: 60_000 });
        await polishing.click();
        await main.getByText("语音整理服务返回 401").first().waitFor({ timeout: 60_000 });
        assert.equal(await main.locator(".ant-modal-confirm").count(), 0);
    });
});

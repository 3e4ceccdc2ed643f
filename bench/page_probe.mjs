// What the page benchmarks share: headless Chromium with a probe loaded into every page before the
// page's own scripts, Mivora's renderer setting, and the split of a pane.
//
// The probe (window.__probe) times one key at a time: `arm(selector, key)` names the terminal (its
// screen element) and the character whose echo is awaited (null: any change of the screen); the
// key's own event timestamp starts the sample; the echo's arrival is the start of the WebSocket
// message task that carried it; the paint is the first frame in which the terminal's rows (DOM
// renderer) or its canvas (WebGL, read back right after an animation frame callback drew into it)
// show the change; the input's way out is the first input frame sent after the key.
// `result(timeoutMs)` resolves with {keyAt, sentAt, arrivedAt, paintAt} or {error}.
export function percentile(sorted, fraction) {
    if (sorted.length === 0) return Number.NaN;
    const index = Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1));
    return sorted[index];
}

function probe() {
    const NativeSocket = window.WebSocket;
    let messageAt = 0;
    // The first listener of every socket: the start of the task that delivers a message.
    window.WebSocket = class ProbedSocket extends NativeSocket {
        constructor(...args) {
            super(...args);
            this.addEventListener("message", (event) => {
                messageAt = performance.now();
                if (armed !== null && armed.sentAt > 0 && armed.arrivedAt === 0) {
                    armed.aheadMessages += 1;
                    armed.aheadChars += typeof event.data === "string" ? event.data.length : event.data.byteLength ?? 0;
                }
            });
        }
    };

    let armed = null;
    // The key's way out: the first input frame a socket sends after the key.
    const nativeSend = NativeSocket.prototype.send;
    // Mivora's acknowledgements of output deliveries, sent once the emulator parsed them.
    const acked = new Set();
    const ackWaiters = new Map();
    NativeSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes('"pty_output_ack"')) {
            const id = JSON.parse(data).args?.deliveryId;
            acked.add(id);
            if (acked.size > 4096) acked.delete(acked.values().next().value);
            const waiter = ackWaiters.get(id);
            ackWaiters.delete(id);
            waiter?.();
        }
        if (armed !== null && armed.keyAt > 0 && armed.sentAt === 0 && typeof data === "string" && /"(pty_input|input)"/.test(data)) armed.sentAt = performance.now();
        return nativeSend.call(this, data);
    };
    const lastHash = new Map();
    const drawn = new Set();
    for (const name of ["drawArrays", "drawElements", "drawArraysInstanced", "drawElementsInstanced"]) {
        const original = WebGL2RenderingContext.prototype[name];
        WebGL2RenderingContext.prototype[name] = function (...args) {
            drawn.add(this);
            return original.apply(this, args);
        };
    }

    function canvasHash(gl) {
        const { drawingBufferWidth: width, drawingBufferHeight: height } = gl;
        const pixels = new Uint8Array(width * height * 4);
        gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
        const words = new Uint32Array(pixels.buffer);
        let hash = 0;
        for (let i = 0; i < words.length; i++) hash = (Math.imul(hash, 31) + words[i]) | 0;
        return hash;
    }

    function rowTexts(root) {
        return [...root.querySelectorAll(".xterm-rows > div")].map((row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd());
    }

    function finish(at) {
        if (armed === null || armed.paintAt > 0) return;
        armed.paintAt = at;
        armed.observer?.disconnect();
        armed.resolve?.();
    }

    // After every animation frame callback: the WebGL canvases it drew into are read back (the
    // drawing buffer is still this frame's).
    const nativeFrame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) =>
        nativeFrame((time) => {
            try {
                callback(time);
            } finally {
                if (drawn.size > 0) {
                    // The frame's drawing is done here; reading it back costs time of its own.
                    const drawnAt = performance.now();
                    for (const gl of drawn) {
                        if (!(gl.canvas instanceof HTMLCanvasElement) || !gl.canvas.isConnected) continue;
                        const root = gl.canvas.closest(".xterm");
                        if (root === null || !root.hasAttribute("data-probe-watched")) continue;
                        const hash = canvasHash(gl);
                        if (armed !== null && armed.keyAt > 0 && armed.root === root && hash !== armed.baseline) finish(drawnAt);
                        lastHash.set(root, hash);
                    }
                    drawn.clear();
                }
            }
        });

    window.addEventListener(
        "keydown",
        (event) => {
            if (armed !== null && armed.keyAt === 0) armed.keyAt = event.timeStamp;
        },
        true,
    );

    function noteArrival(data) {
        if (armed === null || armed.keyAt === 0 || armed.arrivedAt > 0) return;
        if (armed.key !== null && !data.includes(armed.key)) return;
        armed.arrivedAt = messageAt;
    }

    function rendererOf(selector) {
        const screen = document.querySelector(selector);
        const root = screen?.closest(".xterm") ?? screen?.querySelector(".xterm");
        if (!root) return "none";
        if (root.querySelector(".xterm-rows > div")) return "dom";
        return root.querySelector("canvas") ? "webgl" : "unknown";
    }

    /** Resolves once text matching `pattern` has arrived (`onData` is handed each message's text
     * with a way to learn when the emulator parsed it) and a frame followed its parse; with the
     * time from the next Enter key to then. */
    function timeToMarker(pattern, subscribe) {
        return new Promise((resolve) => {
            let enterAt = 0;
            const onKey = (event) => {
                if (event.key === "Enter" && enterAt === 0) enterAt = event.timeStamp;
            };
            window.addEventListener("keydown", onKey, true);
            let tail = "";
            let found = false;
            const stop = subscribe((text, whenParsed) => {
                if (found) return;
                const window_ = tail + text;
                tail = window_.slice(-200);
                if (!pattern.test(window_)) return;
                found = true;
                stop();
                whenParsed(() =>
                    requestAnimationFrame(() => {
                        window.removeEventListener("keydown", onKey, true);
                        resolve(performance.now() - enterAt);
                    }),
                );
            });
        });
    }

    const outputTails = new Map();
    let recording = false;

    window.__probe = {
        rendererOf,
        /** Mivora: keeps the end of each session's output from now on (see `outputTail`). */
        recordMivoraOutput() {
            if (recording) return;
            recording = true;
            window.__MIVORA_BRIDGE__.onWebMessage((message) => {
                if (message?.channel !== "mivora-pty" || message.event !== "pty-output") return;
                const id = message.payload?.session_id;
                outputTails.set(id, ((outputTails.get(id) ?? "") + message.payload.data).slice(-400));
            });
        },
        outputTail(sessionId) {
            return outputTails.get(sessionId) ?? "";
        },
        /** Mivora: the time from Enter until the output that carries `source` was parsed (its
         * delivery acknowledged, which the page does once the emulator parsed it) and painted. */
        mivoraMarker(sessionId, source) {
            return timeToMarker(new RegExp(source), (onData) =>
                window.__MIVORA_BRIDGE__.onWebMessage((message) => {
                    if (message?.channel !== "mivora-pty" || message.event !== "pty-output" || message.payload?.session_id !== sessionId) return;
                    const deliveryId = message.payload.delivery_id;
                    onData(message.payload.data, (then) => {
                        // The page may have parsed and acknowledged it before this listener ran.
                        if (acked.has(deliveryId)) then();
                        else ackWaiters.set(deliveryId, then);
                    });
                }),
            );
        },
        /** The peer page: the same, the parse learnt from a write queued behind the output. */
        peerMarker(source) {
            const socket = window.__peer.socket;
            return timeToMarker(new RegExp(source), (onData) => {
                const listener = (event) => onData(String(event.data), (then) => window.__peer.term.write("", then));
                socket.addEventListener("message", listener);
                return () => socket.removeEventListener("message", listener);
            });
        },
        arm(selector, key) {
            const screen = document.querySelector(selector);
            const root = screen?.classList.contains("xterm") ? screen : screen?.querySelector(".xterm");
            if (!root) throw new Error(`no terminal at ${selector}`);
            root.setAttribute("data-probe-watched", "");
            armed = { root, key, keyAt: 0, sentAt: 0, arrivedAt: 0, aheadMessages: 0, aheadChars: 0, paintAt: 0, observer: null, resolve: null, mode: rendererOf(selector) };
            if (armed.mode === "dom") {
                const rows = root.querySelector(".xterm-rows");
                const before = rowTexts(root);
                const state = armed;
                state.observer = new MutationObserver(() => {
                    if (state !== armed || state.keyAt === 0) return;
                    const now = rowTexts(root);
                    const changed = now.some((text, i) => text !== before[i] && (key === null || text.endsWith(key)));
                    if (changed) finish(performance.now());
                });
                state.observer.observe(rows, { childList: true, subtree: true, characterData: true });
            } else {
                armed.baseline = lastHash.get(root);
            }
        },
        result(timeoutMs) {
            const state = armed;
            return new Promise((resolve) => {
                const done = () => {
                    clearTimeout(timer);
                    resolve(state.paintAt > 0 ? { keyAt: state.keyAt, sentAt: state.sentAt, arrivedAt: state.arrivedAt, paintAt: state.paintAt, aheadMessages: state.aheadMessages, aheadChars: state.aheadChars } : { error: "no paint" });
                };
                const timer = setTimeout(() => {
                    state.observer?.disconnect();
                    resolve({ error: `no paint within ${timeoutMs} ms (key event ${state.keyAt > 0 ? "seen" : "not seen"}, echo ${state.arrivedAt > 0 ? "arrived" : "not arrived"})` });
                }, timeoutMs);
                if (state.paintAt > 0) done();
                else state.resolve = done;
            });
        },
        /** Mivora: the echo's arrival is the typing session's output message. */
        watchMivora(sessionId) {
            window.__MIVORA_BRIDGE__.onWebMessage((message) => {
                if (message?.channel !== "mivora-pty" || message.event !== "pty-output" || message.payload?.session_id !== sessionId) return;
                noteArrival(message.payload.data);
            });
        },
        /** The peer page: its own terminal's socket. */
        watchPeer() {
            window.__peer.socket.addEventListener("message", (event) => noteArrival(String(event.data)));
        },
        /** The peer page: a second terminal beside the first, on its own socket, running `yes`. */
        async peerFlood(wsUrl, renderer) {
            document.body.style.display = "flex";
            const first = document.getElementById("terminal");
            first.style.width = "50%";
            const box = document.createElement("div");
            box.id = "flood";
            box.style.width = "50%";
            box.style.height = "100%";
            document.body.appendChild(box);
            const cols = 70;
            const rows = 32;
            window.__peer.term.resize(cols, rows);
            window.__peer.socket.send(JSON.stringify({ type: "resize", cols, rows }));
            const term = new Terminal({ cols, rows, scrollback: 1000 });
            term.open(box);
            if (renderer === "webgl") term.loadAddon(new WebglAddon.WebglAddon());
            const socket = new WebSocket(`${wsUrl}?cols=${cols}&rows=${rows}&shell=/bin/bash`);
            let parsed = 0;
            socket.onmessage = (event) => {
                const data = event.data;
                term.write(data, () => {
                    parsed += data.length;
                    if (parsed >= 5000) {
                        socket.send(JSON.stringify({ type: "ack", chars: parsed }));
                        parsed = 0;
                    }
                });
            };
            await new Promise((resolve) => (socket.onopen = resolve));
            socket.send(JSON.stringify({ type: "input", data: "yes\r" }));
            await new Promise((resolve) => setTimeout(resolve, 1000));
            window.__peerFlood = { term, socket };
        },
    };
}

export const PROBE_SCRIPT = `(${probe.toString()})();`;

/** Debian's Chromium as the end-to-end harness starts it (WebGL2 comes from SwiftShader there),
 * with `init` loaded into every page. */
export async function launchBenchBrowser(harness, { init } = {}) {
    const browser = await harness.launchBrowser();
    if (init) await browser.context.addInitScript(init);
    return browser;
}

/** Mivora's page for `project` in a new tab of `viewport`, with the renderer setting `renderer`
 * ("dom" is the standard renderer) saved before any terminal is opened. */
export async function openMivoraPage(browser, app, project, renderer, viewport) {
    const page = await browser.newPage();
    await page.setViewportSize(viewport);
    await page.goto(app.url);
    await page.locator(`[data-project-path="${project}"]`).waitFor({ timeout: 15_000 });
    await setMivoraRenderer(page, renderer);
    return page;
}

/** Sets Mivora's renderer setting ("dom" is the standard renderer) before terminals are opened. */
export async function setMivoraRenderer(page, renderer) {
    const value = renderer === "webgl" ? "webgl" : "standard";
    const result = await page.evaluate(async (value) => {
        const bridge = window.__MIVORA_BRIDGE__;
        const settings = await bridge.invoke("get_persistent_settings", {});
        await bridge.invoke("save_persistent_settings", { settings: { ...settings, terminalRenderer: value }, changedFields: ["terminalRenderer"] });
        return (await bridge.invoke("get_persistent_settings", {})).terminalRenderer;
    }, value);
    if (result !== value) throw new Error(`the renderer setting reads ${JSON.stringify(result)}`);
    // The window adopts the saved setting from the settings event.
    await new Promise((resolve) => setTimeout(resolve, 300));
}

/** Splits the pane that shows `sessionId` (the new pane opens a terminal). */
export function splitPane(page, sessionId) {
    return page
        .locator(".mivora-pane[data-pane-id]")
        .filter({ has: page.locator(`[data-mivora-terminal][data-session-id="${sessionId}"]`) })
        .locator('[data-action="split-right"]')
        .first()
        .click();
}

/** Opens a terminal in Mivora's page (by `click`, else the "new terminal" button) and waits for its
 * shell's prompt in the output it received, whatever draws it; returns the new session id. */
export async function openMivoraTerminal(harness, page, { click } = {}) {
    await page.evaluate(() => window.__probe.recordMivoraOutput());
    const before = new Set(await harness.terminalSessionIds(page));
    await (click ?? (() => page.locator('[data-action="new-terminal"]').first().click()))();
    const sessionId = await harness.waitUntil(async () => (await harness.terminalSessionIds(page)).find((id) => !before.has(id)), {
        timeoutMs: 15_000,
        what: "a new terminal view",
    });
    await harness
        .waitUntil(async () => (/[$#] (\x1b\][^\x07]*\x07)*$/.test(await page.evaluate((id) => window.__probe.outputTail(id), sessionId)) ? true : undefined), {
            timeoutMs: 15_000,
            what: "the new terminal's prompt",
        })
        .catch(async (error) => {
            throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate((id) => window.__probe.outputTail(id), sessionId))}`);
        });
    return sessionId;
}

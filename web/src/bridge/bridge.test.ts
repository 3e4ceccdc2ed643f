import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge, CLOSE_REPLACED, CLOSE_WINDOW_GONE, DISCONNECTED, type SocketLike } from "./bridge";
import { encodeBinaryFrame } from "./frames";

/** A stand-in for the browser WebSocket, driven by the test as the back end would. */
class FakeSocket {
    binaryType = "blob";
    sent: unknown[] = [];
    closed = false;
    onopen: SocketLike["onopen"] = null;
    onmessage: SocketLike["onmessage"] = null;
    onclose: SocketLike["onclose"] = null;
    onerror: SocketLike["onerror"] = null;

    constructor(readonly url: string) {}

    send(data: string): void {
        if (this.closed) throw new Error("send on a closed socket");
        this.sent.push(JSON.parse(data));
    }
    close(): void {
        this.closed = true;
    }

    // The back end's side.
    accept(label = "main"): void {
        this.onopen?.call(this as never, new Event("open"));
        this.text({ t: "hello", label, protocol: 1 });
    }
    text(frame: unknown): void {
        this.onmessage?.call(this as never, { data: typeof frame === "string" ? frame : JSON.stringify(frame) } as MessageEvent);
    }
    binary(header: Record<string, unknown>, body: Uint8Array): void {
        const frame = encodeBinaryFrame(header, body);
        // Hand over an ArrayBuffer holding just the frame, as binaryType "arraybuffer" does.
        this.onmessage?.call(this as never, { data: frame.buffer } as MessageEvent);
    }
    rawBinary(bytes: Uint8Array): void {
        this.onmessage?.call(this as never, { data: bytes.slice().buffer } as MessageEvent);
    }
    drop(): void {
        this.closed = true;
        this.onerror?.call(this as never, new Event("error"));
        this.onclose?.call(this as never, new Event("close") as CloseEvent);
    }
    closeWith(code: number): void {
        this.closed = true;
        this.onclose?.call(this as never, { code } as CloseEvent);
    }
    takeSent(): unknown[] {
        const sent = this.sent;
        this.sent = [];
        return sent;
    }
}

let sockets: FakeSocket[];
type LogFn = (...args: unknown[]) => void;
let logger: { warn: ReturnType<typeof vi.fn<LogFn>>; error: ReturnType<typeof vi.fn<LogFn>> };
let bridge: Bridge;

function newBridge(): Bridge {
    return new Bridge({
        url: "ws://127.0.0.1:4000/bridge?w=abc",
        createSocket: (url) => {
            const socket = new FakeSocket(url);
            sockets.push(socket);
            return socket as unknown as SocketLike;
        },
        initialDelayMs: 100,
        maxDelayMs: 1000,
        logger,
    });
}

/** For calls whose answer a test does not look at (stop() rejects them at teardown). */
function ignore(promise: Promise<unknown>): void {
    promise.catch(() => {});
}

const last = () => sockets[sockets.length - 1]!;

/** Settles a promise into a plain record, so tests can look at rejections without try/catch. */
function outcome<T>(promise: Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
    return promise.then(
        (value) => ({ ok: true as const, value }),
        (error: unknown) => ({ ok: false as const, error }),
    );
}

beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    logger = { warn: vi.fn<LogFn>(), error: vi.fn<LogFn>() };
    bridge = newBridge();
});

afterEach(() => {
    bridge.stop();
    vi.useRealTimers();
});

describe("connection", () => {
    it("opens one socket to the given address, asking for array buffers", () => {
        bridge.start();
        bridge.start();
        expect(sockets).toHaveLength(1);
        expect(last().url).toBe("ws://127.0.0.1:4000/bridge?w=abc");
        expect(last().binaryType).toBe("arraybuffer");
    });

    it("resolves the window label from hello", async () => {
        const label = bridge.currentWindowLabel();
        last().accept("session-7");
        await expect(label).resolves.toBe("session-7");
    });
});

describe("invoke", () => {
    it("routes each answer to its call by id, whatever the order", async () => {
        bridge.start();
        last().accept();
        const first = bridge.invoke("a");
        const second = bridge.invoke("b", { x: 1 });
        const third = bridge.invoke("c");
        const [f1, f2, f3] = last().takeSent() as Array<{ id: number }>;
        expect(new Set([f1!.id, f2!.id, f3!.id]).size).toBe(3);

        last().text({ t: "result", id: f3!.id, ok: false, error: "third failed" });
        last().text({ t: "result", id: f1!.id, ok: true, value: "one" });
        last().text({ t: "result", id: 9999, ok: true, value: "nobody's" });
        last().text({ t: "result", id: f2!.id, ok: true, value: { two: [2] } });

        expect(await outcome(first)).toEqual({ ok: true, value: "one" });
        expect(await outcome(second)).toEqual({ ok: true, value: { two: [2] } });
        expect(await outcome(third)).toEqual({ ok: false, error: "third failed" });
    });

    it.each([
        { name: "no args", args: undefined, frame: { t: "invoke", cmd: "get_x" } },
        { name: "null args", args: null, frame: { t: "invoke", cmd: "get_x", args: null } },
        { name: "record args", args: { enabled: false }, frame: { t: "invoke", cmd: "get_x", args: { enabled: false } } },
        { name: "array args", args: [1, "two"], frame: { t: "invoke", cmd: "get_x", args: [1, "two"] } },
        {
            name: "raw bytes",
            args: new Uint8Array([0, 1, 2, 127, 128, 254, 255]),
            frame: { t: "invoke", cmd: "get_x", bytes: Buffer.from([0, 1, 2, 127, 128, 254, 255]).toString("base64") },
        },
        { name: "empty raw bytes", args: new Uint8Array(0), frame: { t: "invoke", cmd: "get_x", bytes: "" } },
    ])("encodes $name", ({ args, frame }) => {
        bridge.start();
        last().accept();
        ignore(bridge.invoke("get_x", args));
        const [sent] = last().takeSent() as Array<Record<string, unknown>>;
        const { id, ...rest } = sent!;
        expect(typeof id).toBe("number");
        expect(rest).toEqual(frame);
    });

    it("sends a large raw-bytes payload intact", () => {
        bridge.start();
        last().accept();
        const payload = new Uint8Array(300_000).map((_, i) => (i * 31) & 0xff);
        ignore(bridge.invoke("write", payload));
        const [sent] = last().takeSent() as Array<{ bytes: string }>;
        expect(Buffer.from(sent!.bytes, "base64").equals(Buffer.from(payload))).toBe(true);
    });

    it.each([
        { name: "a string", error: "Command nope not found" },
        { name: "an empty string", error: "" },
        { name: "a record", error: { code: "E_BUSY", message: "busy", detail: [1] } },
        { name: "null", error: null },
    ])("rejects with the error exactly as sent: $name", async ({ error }) => {
        bridge.start();
        last().accept();
        const call = bridge.invoke("x");
        const [{ id }] = last().takeSent() as Array<{ id: number }>;
        last().text({ t: "result", id, ok: false, error });
        expect(await outcome(call)).toStrictEqual({ ok: false, error });
    });

    it("resolves a missing value as null", async () => {
        bridge.start();
        last().accept();
        const call = bridge.invoke("x");
        const [{ id }] = last().takeSent() as Array<{ id: number }>;
        last().text({ t: "result", id, ok: true });
        await expect(call).resolves.toBeNull();
    });

    it("resolves a binary result with its bytes", async () => {
        bridge.start();
        last().accept();
        const call = bridge.invoke<Uint8Array>("read_file_bytes");
        const [{ id }] = last().takeSent() as Array<{ id: number }>;
        const body = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0xff]);
        last().binary({ t: "result", id, ok: true }, body);
        const value = await call;
        expect(value).toBeInstanceOf(Uint8Array);
        expect([...value]).toEqual([...body]);
    });

    it("queues calls made before the socket opens and sends them once it does", async () => {
        const call = bridge.invoke("early", { n: 1 });
        void bridge.emit("early-event", 5);
        expect(last().sent).toEqual([]);
        last().accept();
        const sent = last().takeSent() as Array<Record<string, unknown>>;
        expect(sent.map((f) => f.t)).toEqual(["invoke", "emit"]);
        last().text({ t: "result", id: sent[0]!.id, ok: true, value: 42 });
        await expect(call).resolves.toBe(42);
    });
});

describe("events", () => {
    it("shares one subscription between handlers and unlistens with the last one", async () => {
        bridge.start();
        last().accept();
        const a: unknown[] = [];
        const b: unknown[] = [];
        const stopA = await bridge.listen("changed", (p) => a.push(p));
        const stopB = await bridge.listen("changed", (p) => b.push(p));
        expect(last().takeSent()).toEqual([{ t: "listen", event: "changed" }]);

        last().text({ t: "event", event: "changed", payload: false });
        last().text({ t: "event", event: "other", payload: "not ours" });
        expect(a).toEqual([false]);
        expect(b).toEqual([false]);

        stopA();
        stopA();
        expect(last().takeSent()).toEqual([]);
        last().text({ t: "event", event: "changed", payload: true });
        expect(a).toEqual([false]);
        expect(b).toEqual([false, true]);

        stopB();
        expect(last().takeSent()).toEqual([{ t: "unlisten", event: "changed" }]);
        last().text({ t: "event", event: "changed", payload: "late" });
        expect(b).toEqual([false, true]);

        // Subscribing again after the last handler left asks the back end again.
        await bridge.listen("changed", () => {});
        expect(last().takeSent()).toEqual([{ t: "listen", event: "changed" }]);
    });

    it("keeps the same function registered twice as two handlers", async () => {
        bridge.start();
        last().accept();
        const seen: unknown[] = [];
        const handler = (p: unknown) => seen.push(p);
        const stop1 = await bridge.listen("e", handler);
        await bridge.listen("e", handler);
        stop1();
        last().text({ t: "event", event: "e", payload: 1 });
        expect(seen).toEqual([1]);
        expect(last().takeSent()).toEqual([{ t: "listen", event: "e" }]);
    });

    it("keeps delivering to other handlers when one throws", async () => {
        bridge.start();
        last().accept();
        const seen: unknown[] = [];
        await bridge.listen("e", () => {
            throw new Error("boom");
        });
        await bridge.listen("e", (p) => seen.push(p));
        last().text({ t: "event", event: "e", payload: { n: 1 } });
        expect(seen).toEqual([{ n: 1 }]);
        expect(logger.error).toHaveBeenCalled();
    });

    it.each([
        { name: "emit", send: (b: Bridge) => b.emit("ping", { a: 1 }), frame: { t: "emit", event: "ping", payload: { a: 1 } } },
        { name: "emit without payload", send: (b: Bridge) => b.emit("ping"), frame: { t: "emit", event: "ping", payload: null } },
        {
            name: "emitTo",
            send: (b: Bridge) => b.emitTo("settings", "ping", [1]),
            frame: { t: "emit", event: "ping", target: "settings", payload: [1] },
        },
    ])("sends $name", async ({ send, frame }) => {
        bridge.start();
        last().accept();
        await send(bridge);
        expect(last().takeSent()).toEqual([frame]);
    });
});

describe("web messages", () => {
    it("delivers JSON and binary messages in order, and stops after unsubscribing", () => {
        bridge.start();
        last().accept();
        const seen: unknown[] = [];
        const stop = bridge.onWebMessage((m) => seen.push(m instanceof Uint8Array ? ["bytes", ...m] : m));
        last().text({ t: "message", payload: { kind: "exit", code: 0 } });
        last().binary({ t: "message" }, new TextEncoder().encode("ls\r\n"));
        last().binary({ t: "message" }, new Uint8Array(0));
        stop();
        last().text({ t: "message", payload: "after" });
        expect(seen).toEqual([{ kind: "exit", code: 0 }, ["bytes", 108, 115, 13, 10], ["bytes"]]);
    });
});

describe("reconnect", () => {
    it("rejects calls pending on the dead socket, reconnects and subscribes again", async () => {
        bridge.start();
        last().accept();
        await bridge.listen("a", () => {});
        const stopB = await bridge.listen("b", () => {});
        await bridge.listen("b", () => {});
        const pending = bridge.invoke("slow");
        last().takeSent();

        last().drop();
        expect(await outcome(pending)).toEqual({ ok: false, error: DISCONNECTED });

        // While down: a new call waits, an unsubscribe that leaves handlers keeps the event.
        const queued = bridge.invoke("after");
        stopB();
        await bridge.listen("c", () => {});
        expect(sockets).toHaveLength(1);

        vi.advanceTimersByTime(100);
        expect(sockets).toHaveLength(2);
        last().accept();
        const sent = last().takeSent() as Array<Record<string, unknown>>;
        expect(sent.slice(0, 3)).toEqual([
            { t: "listen", event: "a" },
            { t: "listen", event: "b" },
            { t: "listen", event: "c" },
        ]);
        expect(sent.slice(3)).toMatchObject([{ t: "invoke", cmd: "after" }]);

        last().text({ t: "result", id: sent[3]!.id, ok: true, value: "fine" });
        await expect(queued).resolves.toBe("fine");
    });

    it.each([
        ["replaced by another page", CLOSE_REPLACED],
        ["window destroyed", CLOSE_WINDOW_GONE],
    ])("does not reconnect when the application closed the socket on purpose (%s)", async (_name, code) => {
        bridge.start();
        last().accept();
        const sentCall = bridge.invoke("sent");
        last().closeWith(code);
        expect(await outcome(sentCall)).toEqual({ ok: false, error: DISCONNECTED });
        expect(await outcome(bridge.invoke("later"))).toEqual({ ok: false, error: DISCONNECTED });
        vi.advanceTimersByTime(10_000);
        expect(sockets).toHaveLength(1);
        expect(logger.error).toHaveBeenCalled();
    });

    it("tells its reconnect handlers when a lost socket opens again, not on the first opening", async () => {
        const notices: string[] = [];
        const stop = bridge.onReconnect(() => notices.push("a"));
        bridge.onReconnect(() => {
            throw new Error("handler fault");
        });
        bridge.onReconnect(() => notices.push("b"));
        bridge.start();
        last().accept();
        expect(notices).toEqual([]);

        last().drop();
        vi.advanceTimersByTime(100);
        last().accept();
        expect(notices).toEqual(["a", "b"]);
        expect(logger.error).toHaveBeenCalledWith("bridge: a handler threw", expect.any(Error));

        // A handler may call at once: the socket is open by then.
        stop();
        bridge.onReconnect(() => void bridge.invoke("again").catch(() => {}));
        last().drop();
        vi.advanceTimersByTime(200);
        last().accept();
        expect(notices).toEqual(["a", "b", "b"]);
        expect(last().takeSent()).toMatchObject([{ t: "invoke", cmd: "again" }]);
    });

    it("sends what its reconnect handlers renew before the calls that waited for the socket", async () => {
        bridge.onReconnect(() => void bridge.invoke("pty_output_subscribe").catch(() => {}));
        bridge.start();
        last().accept();
        last().drop();
        ignore(bridge.invoke("spawn_pty"));
        vi.advanceTimersByTime(100);
        last().accept();
        expect((last().takeSent() as Array<{ cmd?: string }>).map((frame) => frame.cmd)).toEqual(["pty_output_subscribe", "spawn_pty"]);
    });

    it("reports its connection state as it changes", () => {
        const states: string[] = [];
        bridge.onConnectionState((state) => states.push(state));
        expect(bridge.connectionState).toBe("connecting");
        bridge.start();
        last().drop(); // the first socket never opened
        vi.advanceTimersByTime(100);
        last().accept();
        last().drop();
        last().drop(); // a second loss while lost is no news
        vi.advanceTimersByTime(200);
        last().accept();
        expect(states).toEqual(["lost", "open", "lost", "open"]);
        last().closeWith(CLOSE_REPLACED);
        vi.advanceTimersByTime(10_000);
        expect(states).toEqual(["lost", "open", "lost", "open", "ended"]);
        expect(bridge.connectionState).toBe("ended");
    });

    it("reconnects after an ordinary close code", async () => {
        bridge.start();
        last().accept();
        last().closeWith(1006);
        vi.advanceTimersByTime(100);
        expect(sockets).toHaveLength(2);
    });

    it("ignores frames from a socket it has given up", async () => {
        bridge.start();
        const first = last();
        first.accept();
        const call = bridge.invoke("x");
        const [{ id }] = first.takeSent() as Array<{ id: number }>;
        first.drop();
        await outcome(call);
        vi.advanceTimersByTime(100);
        const seen: unknown[] = [];
        bridge.onWebMessage((m) => seen.push(m));
        first.onmessage?.call(first as never, { data: JSON.stringify({ t: "message", payload: 1 }) } as MessageEvent);
        first.text({ t: "result", id, ok: true, value: "stale" });
        expect(seen).toEqual([]);
    });

    it("backs off with a capped, doubling delay and starts over after a hello", () => {
        bridge.start();
        const gaps: number[] = [];
        for (let attempt = 0; attempt < 6; attempt++) {
            last().drop();
            const before = sockets.length;
            let waited = 0;
            while (sockets.length === before) {
                vi.advanceTimersByTime(10);
                waited += 10;
            }
            gaps.push(waited);
        }
        expect(gaps).toEqual([100, 200, 400, 800, 1000, 1000]);

        last().accept();
        last().drop();
        vi.advanceTimersByTime(100);
        expect(sockets).toHaveLength(8);
    });

    it("stops for good on stop(), rejecting queued and pending calls", async () => {
        bridge.start();
        const queued = bridge.invoke("x");
        bridge.stop();
        expect(await outcome(queued)).toEqual({ ok: false, error: DISCONNECTED });
        expect(await outcome(bridge.invoke("y"))).toEqual({ ok: false, error: DISCONNECTED });
        vi.advanceTimersByTime(10_000);
        expect(sockets).toHaveLength(1);
    });
});

describe("frames it cannot use", () => {
    it.each([
        { name: "text that is not JSON", send: (s: FakeSocket) => s.text("{nope") },
        { name: "a JSON array", send: (s: FakeSocket) => s.text([1, 2]) },
        { name: "an unknown frame type", send: (s: FakeSocket) => s.text({ t: "surprise" }) },
        { name: "a back-end error frame", send: (s: FakeSocket) => s.text({ t: "error", message: "bad frame" }) },
        { name: "a binary frame shorter than its prefix", send: (s: FakeSocket) => s.rawBinary(new Uint8Array([0, 0])) },
        {
            name: "a binary header longer than the frame",
            send: (s: FakeSocket) => s.rawBinary(new Uint8Array([0, 0, 0, 50, 123, 125])),
        },
        {
            name: "a binary header that is not JSON",
            send: (s: FakeSocket) => s.rawBinary(new Uint8Array([0, 0, 0, 2, 123, 123, 1])),
        },
    ])("logs $name and keeps working", async ({ send }) => {
        bridge.start();
        last().accept();
        const call = bridge.invoke("x");
        const [{ id }] = last().takeSent() as Array<{ id: number }>;
        send(last());
        expect(logger.warn).toHaveBeenCalled();
        last().text({ t: "result", id, ok: true, value: 1 });
        await expect(call).resolves.toBe(1);
    });
});

describe("evaluations the back end asks for", () => {
    const ID = "0123456789abcdef0123456789abcdef";

    function bridgeImporting(importModule: (path: string) => Promise<{ default?: unknown }>): Bridge {
        bridge.stop();
        return new Bridge({
            url: "ws://127.0.0.1:4000/bridge?w=abc",
            createSocket: (url) => {
                const socket = new FakeSocket(url);
                sockets.push(socket);
                return socket as unknown as SocketLike;
            },
            logger,
            importModule,
        });
    }

    it.each([
        { name: "true", loaded: () => Promise.resolve({ default: true }), answer: { t: "evalResult", id: ID, value: true } },
        { name: "null", loaded: () => Promise.resolve({ default: null }), answer: { t: "evalResult", id: ID, value: null } },
        { name: "undefined as null", loaded: () => Promise.resolve({}), answer: { t: "evalResult", id: ID, value: null } },
        { name: "a record", loaded: () => Promise.resolve({ default: { a: [1] } }), answer: { t: "evalResult", id: ID, value: { a: [1] } } },
        { name: "a script that threw without a value", loaded: () => Promise.reject(new Error("boom")), answer: { t: "evalResult", id: ID } },
        { name: "a value JSON cannot hold without a value", loaded: () => Promise.resolve({ default: 10n }), answer: { t: "evalResult", id: ID } },
    ])("imports the one-time module and answers $name", async ({ loaded, answer }) => {
        const paths: string[] = [];
        bridge = bridgeImporting((path) => {
            paths.push(path);
            return loaded();
        });
        bridge.start();
        last().accept();
        last().text({ t: "eval", id: ID });
        await vi.waitFor(() => expect(last().sent).toHaveLength(1));
        expect(paths).toEqual([`/page-eval/${ID}.js`]);
        expect(last().takeSent()).toEqual([answer]);
    });

    it("imports nothing for an id that is not a token", async () => {
        const paths: string[] = [];
        bridge = bridgeImporting(async (path) => {
            paths.push(path);
            return { default: true };
        });
        bridge.start();
        last().accept();
        last().text({ t: "eval", id: "../../evil" });
        last().text({ t: "eval", id: 7 });
        await Promise.resolve();
        expect(paths).toEqual([]);
        expect(last().sent).toEqual([]);
        expect(logger.warn).toHaveBeenCalled();
    });
});

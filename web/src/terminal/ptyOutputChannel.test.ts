import { describe, expect, it, vi } from "vitest";
import { Bridge, type SocketLike } from "../bridge/bridge";
import { CHANNEL_CLOSED, PtyOutputChannel, type PtyOutputConsumer, type PtyOutputTransport } from "./ptyOutputChannel";

function fakeTransport() {
    const calls: Array<[string, ...unknown[]]> = [];
    let handler: ((message: unknown) => void) | null = null;
    let reconnect: (() => void) | null = null;
    let disconnect: (() => void) | null = null;
    /** While set, subscribe calls wait for the test to answer them. */
    const held: Array<() => void> = [];
    let holdSubscribe = false;
    let counter = 0;
    let failNextAck: unknown = null;
    const transport: PtyOutputTransport = {
        subscribe: async (id) => {
            calls.push(["subscribe", id]);
            if (holdSubscribe) await new Promise<void>((resolve) => held.push(resolve));
        },
        unsubscribe: async (id) => void calls.push(["unsubscribe", id]),
        ack: async (id, delivery) => {
            calls.push(["ack", id, delivery]);
            if (failNextAck !== null) {
                const error = failNextAck;
                failNextAck = null;
                throw error;
            }
        },
        onWebMessage: (h) => {
            handler = h;
            return () => {
                handler = null;
            };
        },
        onReconnect: (h) => {
            reconnect = h;
            return () => {
                reconnect = null;
            };
        },
        onDisconnect: (h) => {
            disconnect = h;
            return () => {
                disconnect = null;
            };
        },
        newId: () => `sub-${++counter}`,
        logger: { warn: vi.fn(), error: vi.fn() },
    };
    return {
        transport,
        calls,
        post: (event: string, payload: unknown) => handler?.({ channel: "mivora-pty", event, payload }),
        postRaw: (message: unknown) => handler?.(message),
        reconnect: () => reconnect?.(),
        disconnect: () => disconnect?.(),
        holdSubscribe: () => {
            holdSubscribe = true;
        },
        answerSubscribe: () => held.shift()?.(),
        failNextAck: (error: unknown) => {
            failNextAck = error;
        },
        get attached() {
            return handler !== null;
        },
    };
}

const output = (session: string, data: string, subscription: string, delivery: number) => ({
    session_id: session,
    data,
    subscription_id: subscription,
    delivery_id: delivery,
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function consumer(): PtyOutputConsumer & { seen: string[]; exits: Array<number | null> } {
    const seen: string[] = [];
    const exits: Array<number | null> = [];
    return {
        seen,
        exits,
        output: (data, parsed) => {
            seen.push(data);
            parsed();
        },
        exit: (code) => void exits.push(code),
    };
}

describe("PtyOutputChannel", () => {
    it("subscribes on first listen and routes output by session", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        const a = consumer();
        const b = consumer();
        await channel.listen("s-a", a);
        await channel.listen("s-b", b);
        expect(fake.calls).toEqual([["subscribe", "sub-1"]]);
        fake.post("pty-output", output("s-a", "hello", "sub-1", 1));
        fake.post("pty-output", output("s-b", "world", "sub-1", 2));
        fake.post("pty-exit", { session_id: "s-b", code: 3 });
        fake.post("pty-exit", { session_id: "s-a", code: null });
        await flush();
        expect(a.seen).toEqual(["hello"]);
        expect(b.seen).toEqual(["world"]);
        expect(a.exits).toEqual([null]);
        expect(b.exits).toEqual([3]);
    });

    it("acknowledges a delivery as soon as every view of its session has parsed it, once", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        const parsed: Array<() => void> = [];
        const view = { output: (_data: string, done: () => void) => void parsed.push(done), exit: () => {} };
        await channel.listen("s", view);
        await channel.listen("s", { ...view });
        const acks = () => fake.calls.filter((c) => c[0] === "ack");
        fake.post("pty-output", output("s", "x", "sub-1", 7));
        fake.post("pty-output", output("s", "y", "sub-1", 8));
        await flush();
        expect(acks()).toEqual([]);
        parsed[0]();
        parsed[0]();
        expect(acks()).toEqual([]);
        // No task in between: the ack leaves while the emulator goes on with the next delivery.
        parsed[1]();
        expect(acks()).toEqual([["ack", "sub-1", 7]]);
        parsed[3]();
        parsed[2]();
        parsed[1]();
        expect(acks()).toEqual([
            ["ack", "sub-1", 7],
            ["ack", "sub-1", 8],
        ]);
    });

    it("acknowledges deliveries no view takes and deliveries whose consumer fails", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        await channel.listen("mounted", {
            output: () => {
                throw new Error("boom");
            },
            exit: () => {},
        });
        fake.post("pty-output", output("hidden", "x", "sub-1", 1));
        fake.post("pty-output", output("mounted", "y", "sub-1", 2));
        await flush();
        expect(fake.calls.filter((c) => c[0] === "ack")).toEqual([
            ["ack", "sub-1", 1],
            ["ack", "sub-1", 2],
        ]);
        expect(fake.transport.logger.error).toHaveBeenCalledWith("PTY output consumer failed:", expect.any(Error));
    });

    it.each([
        ["another subscription id", { channel: "mivora-pty", event: "pty-output", payload: output("s", "x", "other", 1) }, []],
        ["a delivery id of 0", { channel: "mivora-pty", event: "pty-output", payload: output("s", "x", "sub-1", 0) }, ["x"]],
        ["another channel", { channel: "elsewhere", event: "pty-output", payload: output("s", "x", "sub-1", 1) }, []],
        ["data that is not text", { channel: "mivora-pty", event: "pty-output", payload: { ...output("s", "x", "sub-1", 1), data: 5 } }, []],
        ["a message that is not an object", "pty-output", []],
    ])("does not acknowledge %s", async (_name, message, shown) => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        const view = consumer();
        await channel.listen("s", view);
        fake.postRaw(message);
        await flush();
        expect(fake.calls.filter((c) => c[0] === "ack")).toEqual([]);
        expect(view.seen).toEqual(shown);
    });

    it("closes with its last listener and refuses to listen afterwards", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        const first = await channel.listen("a", consumer());
        const second = await channel.listen("a", consumer());
        first();
        first();
        expect(channel.isClosed).toBe(false);
        second();
        expect(channel.isClosed).toBe(true);
        expect(fake.attached).toBe(false);
        await flush();
        expect(fake.calls).toEqual([
            ["subscribe", "sub-1"],
            ["unsubscribe", "sub-1"],
        ]);
        await expect(channel.listen("a", consumer())).rejects.toThrow(CHANNEL_CLOSED);
    });

    it("subscribes again with a fresh id after a reconnect and drops output of the old one", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        const view = consumer();
        await channel.listen("s", view);
        fake.reconnect();
        await flush();
        expect(channel.currentSubscriptionId).toBe("sub-2");
        fake.post("pty-output", output("s", "old", "sub-1", 5));
        fake.post("pty-output", output("s", "new", "sub-2", 1));
        await flush();
        expect(view.seen).toEqual(["new"]);
        expect(fake.calls).toEqual([
            ["subscribe", "sub-1"],
            ["subscribe", "sub-2"],
            ["ack", "sub-2", 1],
        ]);
    });

    it("subscribes again when an acknowledgement is lost with the socket", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        await channel.listen("s", consumer());
        fake.failNextAck("bridge disconnected");
        fake.post("pty-output", output("s", "x", "sub-1", 1));
        await flush();
        await flush();
        expect(fake.calls.at(-1)).toEqual(["subscribe", "sub-2"]);
    });

    it("is ready only once the subscription renewed after a lost connection is in place", async () => {
        const fake = fakeTransport();
        const channel = new PtyOutputChannel(fake.transport);
        let readyNow = false;
        const probe = () => {
            readyNow = false;
            void channel.whenReady().then(() => (readyNow = true));
        };
        probe();
        await flush();
        expect(readyNow).toBe(true); // before the first listener there is nothing to wait for

        fake.holdSubscribe();
        const listening = channel.listen("s", consumer());
        probe();
        await flush();
        expect(readyNow).toBe(false);
        fake.answerSubscribe();
        await listening;
        await flush();
        expect(readyNow).toBe(true);

        // Lost: nothing is ready until the reconnect's subscription is answered.
        fake.disconnect();
        probe();
        const second = consumer();
        let secondListening = false;
        void channel.listen("t", second).then(() => (secondListening = true));
        await flush();
        expect([readyNow, secondListening]).toEqual([false, false]);
        fake.reconnect();
        await flush();
        expect(fake.calls.at(-1)).toEqual(["subscribe", "sub-2"]);
        expect([readyNow, secondListening]).toEqual([false, false]);
        fake.answerSubscribe();
        await flush();
        expect([readyNow, secondListening]).toEqual([true, true]);
    });

    it("follows a subscription that failed with the lost socket to the next one", async () => {
        const fake = fakeTransport();
        let failFirst = true;
        const channel = new PtyOutputChannel({
            ...fake.transport,
            subscribe: async (id) => {
                await fake.transport.subscribe(id);
                if (failFirst) {
                    failFirst = false;
                    throw "bridge disconnected";
                }
            },
        });
        await channel.listen("s", consumer());
        await channel.whenReady();
        expect(fake.calls).toEqual([
            ["subscribe", "sub-1"],
            ["subscribe", "sub-2"],
        ]);
    });

    it("falls back to the application's events when there is no native message channel", async () => {
        const fake = fakeTransport();
        const handlers = new Map<string, (payload: unknown) => void>();
        const stopped: string[] = [];
        const transport: PtyOutputTransport = {
            ...fake.transport,
            onWebMessage: undefined,
            listenEvent: async (event, handler) => {
                handlers.set(event, handler);
                return () => void stopped.push(event);
            },
        };
        const channel = new PtyOutputChannel(transport);
        const view = consumer();
        const remove = await channel.listen("s", view);
        await flush();
        expect([...handlers.keys()]).toEqual(["pty-output", "pty-exit"]);
        handlers.get("pty-output")!(output("s", "text", "sub-1", 3));
        handlers.get("pty-exit")!({ session_id: "s", code: 0 });
        await flush();
        expect(view.seen).toEqual(["text"]);
        expect(view.exits).toEqual([0]);
        expect(fake.calls).toContainEqual(["ack", "sub-1", 3]);
        remove();
        expect(stopped).toEqual(["pty-output", "pty-exit"]);
    });

    it("takes a fresh subscription over the bridge's socket once it reconnected", async () => {
        vi.useFakeTimers();
        try {
            const sockets: Array<{ sent: Array<Record<string, unknown>>; socket: SocketLike }> = [];
            const pageBridge = new Bridge({
                url: "ws://127.0.0.1:1/bridge",
                createSocket: () => {
                    const entry = { sent: [] as Array<Record<string, unknown>>, socket: {} as SocketLike };
                    entry.socket = {
                        binaryType: "blob",
                        send: (data: string) => void entry.sent.push(JSON.parse(data)),
                        close: () => {},
                        onopen: null,
                        onmessage: null,
                        onclose: null,
                        onerror: null,
                    } as unknown as SocketLike;
                    sockets.push(entry);
                    return entry.socket;
                },
                logger: { warn: vi.fn(), error: vi.fn() },
            });
            const open = () => sockets.at(-1)!.socket.onopen!.call(sockets.at(-1)!.socket as never, new Event("open"));
            const answer = (frame: Record<string, unknown>) =>
                sockets.at(-1)!.socket.onmessage!.call(sockets.at(-1)!.socket as never, { data: JSON.stringify(frame) } as MessageEvent);
            let counter = 0;
            const channel = new PtyOutputChannel({
                subscribe: (subscriptionId) => pageBridge.invoke("pty_output_subscribe", { subscriptionId }),
                unsubscribe: (subscriptionId) => pageBridge.invoke("pty_output_unsubscribe", { subscriptionId }),
                ack: (subscriptionId, deliveryId) => pageBridge.invoke("pty_output_ack", { subscriptionId, deliveryId }),
                onWebMessage: (handler) => pageBridge.onWebMessage(handler),
                onReconnect: (handler) => pageBridge.onReconnect(handler),
                newId: () => `sub-${++counter}`,
                logger: { warn: vi.fn(), error: vi.fn() },
            });
            const listening = channel.listen("s", consumer());
            open();
            const [first] = sockets[0].sent as Array<{ id: number; cmd: string; args: unknown }>;
            expect(first).toMatchObject({ cmd: "pty_output_subscribe", args: { subscriptionId: "sub-1" } });
            answer({ t: "result", id: first.id, ok: true, value: null });
            await listening;

            sockets[0].socket.onclose!.call(sockets[0].socket as never, new Event("close") as CloseEvent);
            await vi.advanceTimersByTimeAsync(100);
            open();
            expect(sockets[1].sent).toMatchObject([{ t: "invoke", cmd: "pty_output_subscribe", args: { subscriptionId: "sub-2" } }]);
            expect(channel.currentSubscriptionId).toBe("sub-2");
        } finally {
            vi.useRealTimers();
        }
    });
});

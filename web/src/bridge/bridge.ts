// The page's end of the bridge: one WebSocket per window carrying calls, events and web messages.
// See docs/bridge-protocol.md for the frames.
import { bytesToBase64, decodeBinaryFrame } from "./frames";

/** The part of the browser's WebSocket the bridge uses (so tests can put a fake in its place). */
/** Close codes the back end uses when it ends a socket on purpose. */
export const CLOSE_REPLACED = 4001;
export const CLOSE_WINDOW_GONE = 4002;

export type SocketLike = Pick<WebSocket, "binaryType" | "send" | "close" | "onopen" | "onmessage" | "onclose" | "onerror">;

export type SocketFactory = (url: string) => SocketLike;

export type EventHandler<T> = (payload: T) => void;
/** A web message: a JSON value, or the bytes of a binary message. */
export type WebMessage = unknown;
export type WebMessageHandler = (message: WebMessage) => void;

export interface BridgeOptions {
    url: string;
    createSocket: SocketFactory;
    /** First reconnect delay; doubled after each failed attempt up to `maxDelayMs`. */
    initialDelayMs?: number;
    maxDelayMs?: number;
    logger?: Pick<Console, "warn" | "error">;
    /** Loads a module of the page's own origin; the back end's evaluations arrive as such modules. */
    importModule?: (path: string) => Promise<{ default?: unknown }>;
}

/** Where the script of an evaluation the back end asked for is fetched (one use per id). */
export function pageEvalPath(id: string): string {
    return `/page-eval/${id}.js`;
}

export const DISCONNECTED = "bridge disconnected";

/** Where the page's link to the application stands: "connecting" until the first socket opens,
 * "open" while one is, "lost" from a socket's loss until the next one opens (or while no socket
 * opens at all), "ended" once the application closed it on purpose or the page stopped it. */
export type ConnectionState = "connecting" | "open" | "lost" | "ended";
export const PROTOCOL_VERSION = 1;

interface PendingCall {
    resolve: (value: unknown) => void;
    reject: (error: unknown) => void;
    /** Whether the invoke frame went out on the current socket (else it waits in the queue). */
    sent: boolean;
}

interface QueuedFrame {
    text: string;
    callId?: number;
}

interface Subscription {
    handler: EventHandler<unknown>;
}

export class Bridge {
    private readonly options: Required<BridgeOptions>;
    private socket: SocketLike | null = null;
    private open = false;
    private stopped = false;
    private started = false;
    private nextId = 1;
    private delayMs: number;
    private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
    private readonly pending = new Map<number, PendingCall>();
    private queue: QueuedFrame[] = [];
    private readonly subscriptions = new Map<string, Set<Subscription>>();
    private readonly webMessageHandlers = new Set<{ handler: WebMessageHandler }>();
    private readonly reconnectHandlers = new Set<{ handler: () => void }>();
    private readonly stateHandlers = new Set<{ handler: (state: ConnectionState) => void }>();
    private state: ConnectionState = "connecting";
    /** Whether a socket of this bridge was ever open: the next opening is a reconnect. */
    private everOpen = false;
    private readonly label: Promise<string>;
    private resolveLabel!: (label: string) => void;

    constructor(options: BridgeOptions) {
        this.options = {
            initialDelayMs: 100,
            maxDelayMs: 2000,
            logger: console,
            importModule: (path: string) => import(/* @vite-ignore */ path) as Promise<{ default?: unknown }>,
            ...options,
        };
        this.delayMs = this.options.initialDelayMs;
        this.label = new Promise((resolve) => {
            this.resolveLabel = resolve;
        });
    }

    /** Opens the socket; idempotent. Every other method starts the bridge on first use. */
    start(): void {
        if (this.started || this.stopped) return;
        this.started = true;
        this.connect();
    }

    /** Closes the socket for good (tests and page teardown). Pending calls are rejected. */
    stop(): void {
        this.stopped = true;
        if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
        this.reconnectTimer = null;
        const socket = this.socket;
        this.dropSocket();
        for (const [id, call] of this.pending) {
            this.pending.delete(id);
            call.reject(DISCONNECTED);
        }
        this.queue = [];
        socket?.close();
        this.setState("ended");
    }

    get connectionState(): ConnectionState {
        return this.state;
    }

    /** Calls `handler` with each new connection state (not the current one). */
    onConnectionState(handler: (state: ConnectionState) => void): () => void {
        const entry = { handler };
        this.stateHandlers.add(entry);
        return () => {
            this.stateHandlers.delete(entry);
        };
    }

    currentWindowLabel(): Promise<string> {
        this.start();
        return this.label;
    }

    invoke<T>(cmd: string, args?: unknown): Promise<T> {
        this.start();
        if (this.stopped) return Promise.reject(DISCONNECTED);
        const id = this.nextId++;
        const frame: Record<string, unknown> = { t: "invoke", id, cmd };
        if (args instanceof Uint8Array) frame.bytes = bytesToBase64(args);
        else if (args !== undefined) frame.args = args;
        const text = JSON.stringify(frame);
        return new Promise<T>((resolve, reject) => {
            const call: PendingCall = { resolve: resolve as (value: unknown) => void, reject, sent: false };
            this.pending.set(id, call);
            if (this.open) {
                call.sent = true;
                this.socket!.send(text);
            } else {
                this.queue.push({ text, callId: id });
            }
        });
    }

    async listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
        this.start();
        const subscription: Subscription = { handler: handler as EventHandler<unknown> };
        let set = this.subscriptions.get(event);
        if (set === undefined) {
            set = new Set();
            this.subscriptions.set(event, set);
            // While closed nothing is sent: every subscription is announced when the socket opens.
            if (this.open) this.socket!.send(JSON.stringify({ t: "listen", event }));
        }
        set.add(subscription);
        let done = false;
        return () => {
            if (done) return;
            done = true;
            const current = this.subscriptions.get(event);
            if (current === undefined || !current.delete(subscription) || current.size > 0) return;
            this.subscriptions.delete(event);
            if (this.open) this.socket!.send(JSON.stringify({ t: "unlisten", event }));
        };
    }

    async emit(event: string, payload?: unknown): Promise<void> {
        this.sendOrQueue({ t: "emit", event, payload: payload ?? null });
    }

    async emitTo(label: string, event: string, payload?: unknown): Promise<void> {
        this.sendOrQueue({ t: "emit", event, target: label, payload: payload ?? null });
    }

    onWebMessage(handler: WebMessageHandler): () => void {
        this.start();
        const entry = { handler };
        this.webMessageHandlers.add(entry);
        return () => {
            this.webMessageHandlers.delete(entry);
        };
    }

    /** Calls `handler` each time the socket opens again after it was lost. What the back end kept
     * for the old socket (its event subscriptions, a terminal output subscription) is gone by
     * then; event subscriptions are announced again here, everything else is up to the handler. */
    onReconnect(handler: () => void): () => void {
        const entry = { handler };
        this.reconnectHandlers.add(entry);
        return () => {
            this.reconnectHandlers.delete(entry);
        };
    }

    private sendOrQueue(frame: Record<string, unknown>): void {
        this.start();
        if (this.stopped) return;
        const text = JSON.stringify(frame);
        if (this.open) this.socket!.send(text);
        else this.queue.push({ text });
    }

    private connect(): void {
        this.reconnectTimer = null;
        if (this.stopped) return;
        let socket: SocketLike;
        try {
            socket = this.options.createSocket(this.options.url);
        } catch (error) {
            this.options.logger.error("bridge: cannot open the socket", error);
            this.scheduleReconnect();
            return;
        }
        socket.binaryType = "arraybuffer";
        this.socket = socket;
        socket.onopen = () => {
            if (this.socket !== socket) return;
            this.open = true;
            for (const event of this.subscriptions.keys()) socket.send(JSON.stringify({ t: "listen", event }));
            // What the reconnect handlers renew (a terminal output subscription) goes out before the
            // calls that waited for the socket: a terminal spawned by one of them must not start
            // before its output has somewhere to go.
            const reconnected = this.everOpen;
            this.everOpen = true;
            if (reconnected) {
                for (const entry of [...this.reconnectHandlers]) this.callSafely(() => entry.handler());
            }
            if (this.socket !== socket) return;
            const queued = this.queue;
            this.queue = [];
            for (const frame of queued) {
                if (frame.callId !== undefined) {
                    const call = this.pending.get(frame.callId);
                    if (call === undefined) continue;
                    call.sent = true;
                }
                socket.send(frame.text);
            }
            this.setState("open");
        };
        socket.onmessage = (event) => {
            if (this.socket !== socket) return;
            this.receive(event.data);
        };
        socket.onerror = () => {
            // A close event always follows; reconnecting is handled there.
        };
        socket.onclose = (event?: { code?: number }) => {
            if (this.socket !== socket) return;
            this.dropSocket();
            for (const [id, call] of this.pending) {
                if (!call.sent) continue;
                this.pending.delete(id);
                call.reject(DISCONNECTED);
            }
            // Another page took this window over (or the window is gone): reconnecting would only
            // take it back and start a tug of war.
            if (event?.code === CLOSE_REPLACED || event?.code === CLOSE_WINDOW_GONE) {
                this.options.logger.error(`bridge: closed by the application (${event.code}); not reconnecting`);
                this.stop();
                return;
            }
            this.setState("lost");
            this.scheduleReconnect();
        };
    }

    private setState(state: ConnectionState): void {
        if (this.state === state || this.state === "ended") return;
        this.state = state;
        for (const entry of [...this.stateHandlers]) this.callSafely(() => entry.handler(state));
    }

    private dropSocket(): void {
        const socket = this.socket;
        this.socket = null;
        this.open = false;
        if (socket !== null) {
            socket.onopen = null;
            socket.onmessage = null;
            socket.onclose = null;
            socket.onerror = null;
        }
    }

    private scheduleReconnect(): void {
        if (this.stopped || this.reconnectTimer !== null) return;
        const delay = this.delayMs;
        this.delayMs = Math.min(this.delayMs * 2, this.options.maxDelayMs);
        this.reconnectTimer = setTimeout(() => this.connect(), delay);
    }

    private receive(data: unknown): void {
        if (typeof data === "string") {
            let frame: unknown;
            try {
                frame = JSON.parse(data);
            } catch {
                this.options.logger.warn("bridge: a text frame that is not JSON");
                return;
            }
            if (frame === null || typeof frame !== "object" || Array.isArray(frame)) {
                this.options.logger.warn("bridge: a frame that is not a JSON object");
                return;
            }
            this.receiveText(frame as Record<string, unknown>);
            return;
        }
        if (data instanceof ArrayBuffer || data instanceof Uint8Array) {
            let header: Record<string, unknown>;
            let body: Uint8Array;
            try {
                ({ header, body } = decodeBinaryFrame(data));
            } catch (error) {
                this.options.logger.warn("bridge: a malformed binary frame", error);
                return;
            }
            if (header.t === "result" && typeof header.id === "number") {
                this.settle(header.id, header.ok !== false, body);
            } else if (header.t === "message") {
                this.deliverWebMessage(body);
            } else {
                this.options.logger.warn("bridge: an unknown binary frame", header.t);
            }
            return;
        }
        this.options.logger.warn("bridge: a frame of an unknown type");
    }

    private receiveText(frame: Record<string, unknown>): void {
        switch (frame.t) {
            case "hello":
                this.delayMs = this.options.initialDelayMs;
                if (frame.protocol !== PROTOCOL_VERSION) {
                    this.options.logger.error("bridge: unsupported protocol", frame.protocol);
                }
                if (typeof frame.label === "string") this.resolveLabel(frame.label);
                return;
            case "result":
                if (typeof frame.id !== "number") break;
                if (frame.ok === true) this.settle(frame.id, true, frame.value === undefined ? null : frame.value);
                else this.settle(frame.id, false, frame.error);
                return;
            case "event": {
                if (typeof frame.event !== "string") break;
                const set = this.subscriptions.get(frame.event);
                if (set === undefined) return;
                const payload = frame.payload === undefined ? null : frame.payload;
                for (const subscription of [...set]) this.callSafely(() => subscription.handler(payload));
                return;
            }
            case "message":
                this.deliverWebMessage(frame.payload === undefined ? null : frame.payload);
                return;
            case "error":
                this.options.logger.warn("bridge: the back end could not understand a frame:", frame.message);
                return;
            case "eval":
                if (typeof frame.id !== "string" || !/^[0-9a-f]{32}$/.test(frame.id)) break;
                this.evaluate(frame.id);
                return;
        }
        this.options.logger.warn("bridge: an unknown frame", frame.t);
    }

    // The script is the module's default export; its value goes back as JSON (undefined as null),
    // and a script that threw, or a value JSON cannot hold, is answered without a value.
    private evaluate(id: string): void {
        void this.options.importModule(pageEvalPath(id)).then(
            (module) => {
                let value: unknown;
                try {
                    const text = JSON.stringify(module.default === undefined ? null : module.default);
                    value = text === undefined ? undefined : JSON.parse(text);
                } catch {
                    value = undefined;
                }
                this.sendOrQueue(value === undefined ? { t: "evalResult", id } : { t: "evalResult", id, value });
            },
            () => this.sendOrQueue({ t: "evalResult", id }),
        );
    }

    private settle(id: number, ok: boolean, value: unknown): void {
        const call = this.pending.get(id);
        if (call === undefined) return;
        this.pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
    }

    private deliverWebMessage(message: WebMessage): void {
        for (const entry of [...this.webMessageHandlers]) this.callSafely(() => entry.handler(message));
    }

    private callSafely(fn: () => void): void {
        try {
            fn();
        } catch (error) {
            this.options.logger.error("bridge: a handler threw", error);
        }
    }
}

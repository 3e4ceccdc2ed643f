// Terminal output for this window: one subscription to the application's "mivora-pty" channel,
// whose deliveries are routed by session to the terminal views mounted here and acknowledged once
// they have been parsed. The application stops sending while too much is unacknowledged, so every
// delivery is acknowledged, including one that reaches no view: a hidden terminal must not stall
// the others of its window.
import { listen, onBridgeConnectionState, onBridgeReconnect, onWebMessage } from "../bridge";
import { DISCONNECTED } from "../bridge/bridge";
import { isRecord } from "../core/values";
import { ptyOutputAck, ptyOutputSubscribe, ptyOutputUnsubscribe } from "./commands";

export const PTY_CHANNEL = "mivora-pty";
export const CHANNEL_CLOSED = "PTY output channel is closed";

/** What a mounted view does with its session's output and end. `output` calls `parsed` once the
 * emulator has parsed the text (a consumer that throws counts as done). The delivery is
 * acknowledged right then, not a task later, so the application can send the next one while the
 * emulator parses the rest. */
export interface PtyOutputConsumer {
    output(data: string, parsed: () => void): void;
    exit(code: number | null): void;
}

/** The transport the channel needs; the real one is the bridge module, tests pass a fake. */
export interface PtyOutputTransport {
    subscribe(subscriptionId: string): Promise<unknown>;
    unsubscribe(subscriptionId: string): Promise<unknown>;
    ack(subscriptionId: string, deliveryId: number): Promise<unknown>;
    /** The native message channel; when the transport has none, the application's "pty-output"
     * and "pty-exit" events carry the same payloads. */
    onWebMessage?(handler: (message: unknown) => void): () => void;
    listenEvent?(event: string, handler: (payload: unknown) => void): Promise<() => void>;
    /** Called after the transport reconnected, when it can tell. */
    onReconnect?(handler: () => void): () => void;
    /** Called when the transport lost its connection, when it can tell. */
    onDisconnect?(handler: () => void): () => void;
    newId(): string;
    logger: Pick<Console, "warn" | "error">;
}

interface OutputPayload {
    sessionId: string;
    data: string;
    subscriptionId: string;
    deliveryId: number;
}

function parseOutput(payload: Record<string, unknown>): OutputPayload | null {
    const { session_id, data, subscription_id, delivery_id } = payload;
    if (typeof session_id !== "string" || typeof data !== "string" || typeof subscription_id !== "string") return null;
    if (typeof delivery_id !== "number" || !Number.isFinite(delivery_id)) return null;
    return { sessionId: session_id, data, subscriptionId: subscription_id, deliveryId: delivery_id };
}

export class PtyOutputChannel {
    private readonly consumers = new Map<string, Set<PtyOutputConsumer>>();
    private listeners = 0;
    private subscriptionId: string | null = null;
    private stopMessages: (() => void) | null = null;
    private stopReconnect: (() => void) | null = null;
    private stopDisconnect: (() => void) | null = null;
    /** Set from a lost connection until the next subscription is asked for: what waits for the
     * channel waits for that one. */
    private lostGate: (() => void) | null = null;
    private closed = false;
    private started = false;
    private ready: Promise<void> = Promise.resolve();

    constructor(private readonly transport: PtyOutputTransport) {}

    get isClosed(): boolean {
        return this.closed;
    }

    /** The id of the current subscription (null before the first listener). */
    get currentSubscriptionId(): string | null {
        return this.subscriptionId;
    }

    /** Registers a view for a session. Resolves once the subscription is in place, with the
     * function that removes the view again; the last removal closes the channel. */
    async listen(sessionId: string, consumer: PtyOutputConsumer): Promise<() => void> {
        if (this.closed) throw new Error(CHANNEL_CLOSED);
        let set = this.consumers.get(sessionId);
        if (set === undefined) {
            set = new Set();
            this.consumers.set(sessionId, set);
        }
        set.add(consumer);
        this.listeners += 1;
        if (!this.started) this.start();
        let removed = false;
        const remove = () => {
            if (removed) return;
            removed = true;
            const current = this.consumers.get(sessionId);
            current?.delete(consumer);
            if (current !== undefined && current.size === 0) this.consumers.delete(sessionId);
            this.listeners -= 1;
            if (this.listeners === 0) this.close();
        };
        try {
            await this.whenReady();
        } catch (error) {
            remove();
            throw error;
        }
        return remove;
    }

    /** Resolves once the channel's current subscription is in place: at once before the first
     * listener (there is nothing to wait for), after the subscription that is being renewed when
     * the connection was lost or came back. Rejects when the current subscription failed. */
    async whenReady(): Promise<void> {
        for (;;) {
            const current = this.ready;
            try {
                await current;
            } catch (error) {
                if (this.ready === current) throw error;
            }
            if (this.ready === current) return;
        }
    }

    /** Replaces the subscription with a fresh one (after the transport reconnected: the old one
     * cannot be trusted to be alive, and a closed subscription never reopens). */
    resubscribe(): Promise<void> {
        if (this.closed || !this.started) return Promise.resolve();
        this.subscriptionId = this.transport.newId();
        const id = this.subscriptionId;
        this.ready = this.transport.subscribe(id).then(
            () => undefined,
            (error: unknown) => {
                this.transport.logger.error("Failed to subscribe to PTY output:", error);
                this.noticeDisconnect(error, id);
                throw error;
            },
        );
        this.ready.catch(() => undefined);
        this.openLostGate();
        return this.ready;
    }

    /** The connection is gone: the subscription is, too, until the next one is in place. */
    private noticeLost(): void {
        if (this.closed || !this.started || this.lostGate !== null) return;
        this.ready = new Promise<void>((resolve) => {
            this.lostGate = resolve;
        });
    }

    private openLostGate(): void {
        const open = this.lostGate;
        this.lostGate = null;
        open?.();
    }

    private start(): void {
        this.started = true;
        this.stopMessages = this.attachMessages();
        try {
            this.stopReconnect = this.transport.onReconnect?.(() => void this.resubscribe()) ?? null;
            this.stopDisconnect = this.transport.onDisconnect?.(() => this.noticeLost()) ?? null;
        } catch (error) {
            this.transport.logger.warn("PTY output channel cannot follow reconnects:", error);
        }
        void this.resubscribe();
    }

    private attachMessages(): () => void {
        if (this.transport.onWebMessage !== undefined) return this.transport.onWebMessage((message) => this.receive(message));
        const listenEvent = this.transport.listenEvent;
        if (listenEvent === undefined) return () => {};
        const stops: Array<() => void> = [];
        let stopped = false;
        for (const event of ["pty-output", "pty-exit"]) {
            listenEvent(event, (payload) => this.receive({ channel: PTY_CHANNEL, event, payload })).then(
                (stop) => (stopped ? stop() : stops.push(stop)),
                (error: unknown) => this.transport.logger.error("Failed to listen for PTY output:", error),
            );
        }
        return () => {
            stopped = true;
            for (const stop of stops.splice(0)) stop();
        };
    }

    private close(): void {
        if (this.closed) return;
        this.closed = true;
        this.stopMessages?.();
        this.stopReconnect?.();
        this.stopDisconnect?.();
        this.stopMessages = null;
        this.stopReconnect = null;
        this.stopDisconnect = null;
        this.openLostGate();
        const id = this.subscriptionId;
        if (id !== null) {
            this.transport.unsubscribe(id).catch((error: unknown) => this.transport.logger.warn("Failed to unsubscribe PTY output:", error));
        }
    }

    /** A call that failed because the socket died means the next socket needs a new subscription;
     * the subscribe call waits in the bridge's queue until it is open again. */
    private noticeDisconnect(error: unknown, id: string): void {
        if (error === DISCONNECTED && id === this.subscriptionId && !this.closed) void this.resubscribe();
    }

    private receive(message: unknown): void {
        if (!isRecord(message) || message.channel !== PTY_CHANNEL) return;
        const payload = message.payload;
        if (!isRecord(payload)) return;
        if (message.event === "pty-output") this.deliverOutput(payload);
        else if (message.event === "pty-exit") this.deliverExit(payload);
    }

    private deliverOutput(raw: Record<string, unknown>): void {
        const payload = parseOutput(raw);
        if (payload === null) {
            this.transport.logger.warn("Ignored a malformed PTY output payload");
            return;
        }
        // Output counted against another subscription is not ours to acknowledge.
        if (payload.subscriptionId !== this.subscriptionId) return;
        const { subscriptionId, deliveryId } = payload;
        const set = this.consumers.get(payload.sessionId);
        if (set === undefined || set.size === 0) {
            this.acknowledge(subscriptionId, deliveryId);
            return;
        }
        let remaining = set.size;
        const consumerDone = () => {
            remaining -= 1;
            if (remaining === 0) this.acknowledge(subscriptionId, deliveryId);
        };
        // A copy: a consumer may remove itself (or another) while it takes the text.
        for (const consumer of [...set]) {
            let done = false;
            const parsed = () => {
                if (done) return;
                done = true;
                consumerDone();
            };
            try {
                consumer.output(payload.data, parsed);
            } catch (error) {
                this.transport.logger.error("PTY output consumer failed:", error);
                parsed();
            }
        }
    }

    private acknowledge(subscriptionId: string, deliveryId: number): void {
        if (!(deliveryId > 0) || this.closed) return;
        this.transport.ack(subscriptionId, deliveryId).catch((error: unknown) => {
            this.transport.logger.warn("Failed to acknowledge PTY output:", error);
            this.noticeDisconnect(error, subscriptionId);
        });
    }

    private deliverExit(payload: Record<string, unknown>): void {
        const { session_id, code } = payload;
        if (typeof session_id !== "string" || !(code === null || code === undefined || typeof code === "number")) {
            this.transport.logger.warn("Ignored a malformed PTY exit payload");
            return;
        }
        for (const consumer of [...(this.consumers.get(session_id) ?? [])]) {
            try {
                consumer.exit(typeof code === "number" ? code : null);
            } catch (error) {
                this.transport.logger.error("PTY output consumer failed:", error);
            }
        }
    }
}

function randomId(): string {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
    return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export const bridgePtyTransport: PtyOutputTransport = {
    subscribe: ptyOutputSubscribe,
    unsubscribe: ptyOutputUnsubscribe,
    ack: ptyOutputAck,
    onWebMessage,
    listenEvent: (event, handler) => listen(event, handler),
    onReconnect: (handler) => onBridgeReconnect(handler),
    onDisconnect: (handler) => onBridgeConnectionState((state) => {
        if (state === "lost") handler();
    }),
    newId: randomId,
    logger: console,
};

let pageChannel: PtyOutputChannel | null = null;

/** This page's channel, made on first use and again after the previous one closed. */
export function ptyOutputChannel(): PtyOutputChannel {
    if (pageChannel === null || pageChannel.isClosed) pageChannel = new PtyOutputChannel(bridgePtyTransport);
    return pageChannel;
}

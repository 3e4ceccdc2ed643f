// The page side of the bridge. Everything else in the interface talks to the back end
// through these functions only; nothing outside this folder knows the transport.
import { Bridge, type ConnectionState, type EventHandler, type WebMessageHandler } from "./bridge";
import { bridgeUrl, takeCredential } from "./credential";

export type { ConnectionState, EventHandler, WebMessage, WebMessageHandler } from "./bridge";

let bridge: Bridge | null = null;

/** Takes the credential out of the address and connects. Runs once; every function below calls it. */
export function startBridge(): Bridge {
    if (bridge === null) {
        const credential = takeCredential({ location: window.location, storage: window.sessionStorage, history: window.history });
        if (credential === null) console.error("bridge: this page was opened without a window credential");
        bridge = new Bridge({
            url: bridgeUrl(window.location, credential),
            createSocket: (url) => new WebSocket(url),
        });
        bridge.start();
    }
    return bridge;
}

/** Calls a back-end command. Resolves with its value (a `Uint8Array` for a bytes result); rejects
 * with the error exactly as the command gave it, normally a string. A `Uint8Array` argument is sent
 * as the command's raw-bytes payload. */
export function invoke<T = unknown>(cmd: string, args?: unknown): Promise<T> {
    return startBridge().invoke<T>(cmd, args);
}

/** Subscribes to an event; the returned function unsubscribes this handler. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
    return startBridge().listen<T>(event, handler);
}

/** Emits an event to every window and to the back end's listeners. */
export function emit(event: string, payload?: unknown): Promise<void> {
    return startBridge().emit(event, payload);
}

/** Emits an event to the window with the given label. */
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
    return startBridge().emitTo(label, event, payload);
}

/** Receives this window's web messages (the terminal output channel): JSON values, and binary
 * messages as `Uint8Array`. The returned function stops delivery to this handler. */
export function onWebMessage(handler: WebMessageHandler): () => void {
    return startBridge().onWebMessage(handler);
}

/** Calls `handler` each time the bridge reconnected after its socket was lost (not on the first
 * connection). The returned function stops the notices. */
export function onBridgeReconnect(handler: () => void): () => void {
    return startBridge().onReconnect(handler);
}

/** The bridge's connection state now. */
export function bridgeConnectionState(): ConnectionState {
    return startBridge().connectionState;
}

/** Calls `handler` with each change of the bridge's connection state. The returned function stops
 * the notices. */
export function onBridgeConnectionState(handler: (state: ConnectionState) => void): () => void {
    return startBridge().onConnectionState(handler);
}

/** The label of the window this page is, as the back end named it when the socket opened. */
export function currentWindowLabel(): Promise<string> {
    return startBridge().currentWindowLabel();
}

export interface BridgeFunctions {
    invoke: typeof invoke;
    listen: typeof listen;
    emit: typeof emit;
    emitTo: typeof emitTo;
    currentWindowLabel: typeof currentWindowLabel;
    onWebMessage: typeof onWebMessage;
}

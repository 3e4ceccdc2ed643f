// A stand-in for the back end behind the bridge. Commands are answered by the function
// set for them in `answers` (null when there is none) and recorded in `calls`; `fire` delivers an
// event to the listeners registered so far. Create it in `vi.hoisted` and mock "../bridge" with
// `bridgeModule()`.
type FakeAnswer = (args: Record<string, unknown>) => unknown;
type Handler = (payload: unknown) => void;

export function createFakeBackend() {
    const handlers = new Map<string, Set<Handler>>();
    const answers = new Map<string, FakeAnswer>();
    const calls: Array<[string, Record<string, unknown>]> = [];
    const backend = {
        handlers,
        answers,
        calls,
        invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
            calls.push([cmd, args]);
            const answer = answers.get(cmd);
            return answer ? answer(args) : null;
        },
        listen: async (event: string, handler: Handler) => {
            if (!handlers.has(event)) handlers.set(event, new Set());
            handlers.get(event)!.add(handler);
            return () => handlers.get(event)!.delete(handler);
        },
        emit: async () => undefined,
        fire(event: string, payload?: unknown) {
            handlers.get(event)?.forEach((handler) => handler(payload));
        },
        /** The arguments of every call of `cmd`, in order. */
        named(cmd: string) {
            return calls.filter(([name]) => name === cmd).map(([, args]) => args);
        },
        /** Forgets listeners, answers and calls. */
        reset() {
            handlers.clear();
            answers.clear();
            calls.length = 0;
        },
        /** The bridge module, talking to this back end. */
        bridgeModule() {
            return {
                invoke: backend.invoke,
                listen: backend.listen,
                emit: backend.emit,
                emitTo: async () => undefined,
                onWebMessage: () => () => undefined,
                onBridgeReconnect: () => () => undefined,
                onBridgeConnectionState: () => () => undefined,
                bridgeConnectionState: () => "open",
                currentWindowLabel: async () => "main",
            };
        },
    };
    return backend;
}

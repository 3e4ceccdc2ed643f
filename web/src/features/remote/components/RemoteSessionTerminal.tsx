// The terminal of one open remote session: output read from the helper by byte offset (one read at
// a time, back to back while the helper holds more), typed input sent through one serial queue
// that drops what was typed before the connection changed, and the size sent when it changes.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef } from "react";
import { appStore } from "../../../app/appStores";
import { CompositionGuard } from "../../../terminal/compositionGuard";
import { classifyRead, mapRemoteError, type RemoteSessionSnapshot } from "../remoteModel";
import { remoteWorkspace } from "../remoteWorkspaceStore";

const READ_AGAIN_MS = 150;
const IDLE_CHECK_MS = 500;
const FAILED_READ_MS = 1_000;
const PASTE_REPEAT_MS = 150;

function decodeBase64(data: string): Uint8Array {
    const binary = atob(data);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
}

export function RemoteSessionTerminal({ hostId, session, active }: { hostId: string; session: RemoteSessionSnapshot; active: boolean }) {
    const box = useRef<HTMLDivElement | null>(null);
    const activeRef = useRef(active);
    activeRef.current = active;
    const { id: sessionId, instanceId } = session;

    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        const remote = remoteWorkspace();
        const settings = appStore.getState();
        const term = new Terminal({
            fontSize: settings.terminalFontSize ?? 14,
            fontFamily: "monospace",
            scrollback: settings.terminalScrollback ?? 5000,
            cursorBlink: settings.terminalCursorBlink ?? false,
            minimumContrastRatio: 4.5,
            disableStdin: true,
        });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.open(container);
        const guard = new CompositionGuard((data, parsed) => term.write(data, parsed));
        const textarea = container.querySelector("textarea");
        textarea?.addEventListener("compositionstart", () => guard.compositionStart());
        textarea?.addEventListener("compositionend", () => guard.compositionEnd());
        let decoder = new TextDecoder("utf-8");
        let cursor = 0;
        let disposed = false;
        let timer: ReturnType<typeof setTimeout> | null = null;
        let lastSize = "";
        let queue: Promise<void> = Promise.resolve();
        let lastPaste = 0;

        const current = () => remote.session(hostId, sessionId) ?? session;
        const canType = () => remote.isConnected(hostId) && current().processState === "running" && current().instanceId === instanceId;
        const send = (data: string) => {
            if (!remote.isConnected(hostId)) return;
            const typedAt = remote.generation(hostId);
            queue = queue.then(() => remote.writeSession(hostId, { ...current(), instanceId }, data, typedAt)).catch((error) => remote.setError(hostId, mapRemoteError(error)));
        };
        const inputListener = term.onData(send);
        term.attachCustomKeyEventHandler((event) => {
            if (event.type !== "keydown") return true;
            const mod = event.ctrlKey || event.metaKey;
            if (mod && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "c" && term.hasSelection()) {
                void navigator.clipboard?.writeText(term.getSelection()).catch((error) => remote.setError(hostId, mapRemoteError(error)));
                return false;
            }
            if (mod && !event.altKey && event.key.toLowerCase() === "v") {
                event.preventDefault();
                const now = Date.now();
                if (now - lastPaste < PASTE_REPEAT_MS || !canType()) return false;
                lastPaste = now;
                void navigator.clipboard?.readText().then((text) => text && canType() && term.paste(text)).catch((error) => remote.setError(hostId, mapRemoteError(error)));
                return false;
            }
            return true;
        });

        const fitNow = () => {
            if (!activeRef.current || container.clientWidth < 16 || container.clientHeight < 16) return;
            try {
                fit.fit();
            } catch {
                return;
            }
            const size = `${term.rows}x${term.cols}`;
            if (size === lastSize || !remote.isConnected(hostId) || current().processState !== "running") return;
            lastSize = size;
            void remote.resizeSession(hostId, { ...current(), instanceId }, term.rows, term.cols).catch((error) => remote.setError(hostId, mapRemoteError(error)));
        };
        const observer = new ResizeObserver(fitNow);
        observer.observe(container);

        const schedule = (ms: number) => {
            if (!disposed) timer = setTimeout(loop, ms);
        };
        const loop = () => {
            timer = null;
            term.options.disableStdin = !canType();
            if (!activeRef.current || !remote.isConnected(hostId)) return schedule(IDLE_CHECK_MS);
            fitNow();
            const asked = cursor;
            remote.readSession(hostId, { ...current(), instanceId }, asked).then(
                (result) => {
                    if (disposed) return;
                    const verdict = classifyRead(result, { sessionId, instanceId, cursor: asked });
                    if (verdict !== "ignore") {
                        if (verdict === "reset") {
                            term.reset();
                            decoder = new TextDecoder("utf-8");
                            if (result.truncated) remote.setError(hostId, "remote.sessions.outputTruncated");
                        }
                        const text = decoder.decode(decodeBase64(result.data), { stream: true });
                        if (text !== "") guard.write(text, () => undefined);
                        cursor = result.nextOffset;
                    }
                    schedule(verdict !== "ignore" && result.nextOffset < result.session.outputEnd ? 0 : READ_AGAIN_MS);
                },
                (error) => {
                    if (disposed) return;
                    remote.setError(hostId, mapRemoteError(error));
                    schedule(FAILED_READ_MS);
                },
            );
        };
        loop();
        return () => {
            disposed = true;
            if (timer !== null) clearTimeout(timer);
            observer.disconnect();
            inputListener.dispose();
            guard.dispose();
            term.dispose();
        };
    }, [hostId, sessionId, instanceId]);

    useEffect(() => {
        if (active) box.current?.querySelector("textarea")?.focus();
    }, [active]);

    return <div className="mivora-remote-terminal" ref={box} data-remote-session={sessionId} />;
}

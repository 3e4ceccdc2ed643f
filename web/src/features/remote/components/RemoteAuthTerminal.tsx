// ssh's own output while a connection starts (host key questions, password prompts), in a small
// emulator; typed answers go to ssh only while it is asking.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef } from "react";
import { mapRemoteError, type RemoteConnectionInfo } from "../remoteModel";
import { remoteWorkspace } from "../remoteWorkspaceStore";

export function RemoteAuthTerminal({ info, focus }: { info: RemoteConnectionInfo; focus: boolean }) {
    const box = useRef<HTMLDivElement | null>(null);
    const termRef = useRef<Terminal | null>(null);
    const shown = useRef("");
    const stateRef = useRef(info.state);
    stateRef.current = info.state;
    const hostId = info.hostId;

    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        const remote = remoteWorkspace();
        const term = new Terminal({ rows: 8, cols: 100, fontSize: 13, scrollback: 1000, cursorBlink: true, disableStdin: true });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.open(container);
        termRef.current = term;
        shown.current = "";
        let queue: Promise<void> = Promise.resolve();
        const listener = term.onData((data) => {
            if (stateRef.current !== "authenticating") return;
            const typedAt = remote.generation(hostId);
            queue = queue.then(() => remote.sendAuthInput(hostId, data, typedAt)).catch((error) => remote.setError(hostId, mapRemoteError(error)));
        });
        const observer = new ResizeObserver(() => {
            if (container.clientWidth > 16) {
                try {
                    fit.fit();
                } catch {
                    // not laid out yet
                }
            }
        });
        observer.observe(container);
        return () => {
            observer.disconnect();
            listener.dispose();
            term.dispose();
            termRef.current = null;
        };
    }, [hostId]);

    useEffect(() => {
        const term = termRef.current;
        if (term === null) return;
        const text = info.authOutput;
        if (text.startsWith(shown.current)) term.write(text.slice(shown.current.length));
        else {
            term.reset();
            term.write(text);
        }
        shown.current = text;
        term.options.disableStdin = info.state !== "authenticating";
    }, [info.authOutput, info.state]);

    useEffect(() => {
        if (!focus || info.state !== "authenticating") return;
        if (document.activeElement?.closest("[data-remote-quick-reply]")) return;
        termRef.current?.focus();
    }, [focus, info.state, info.authRevision]);

    return <div className="mivora-remote-auth-terminal" ref={box} data-remote-auth-terminal={hostId} />;
}

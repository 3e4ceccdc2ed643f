// The voice overlay window ("index.html?overlay=voice"): a transparent, click-through strip that
// shows the worker's state. It tells the worker once it listens, so that it gets the state at once.
import { useEffect, useState } from "react";
import { emit, listen } from "../../bridge";
import { VoiceCapsule } from "../../features/voice/VoiceCapsule";
import type { OverlayState } from "../../features/voice/voiceWorker";

const INITIAL: OverlayState = { phase: "idle", level: 0, elapsedMs: 0, errorMessage: null, liveText: "", shortcutLabel: "Ctrl+Shift+V" };

export default function VoiceOverlayWindow() {
    const [state, setState] = useState<OverlayState>(INITIAL);
    useEffect(() => {
        document.documentElement.style.background = "transparent";
        document.body.style.background = "transparent";
        document.body.style.pointerEvents = "none";
        let off: (() => void) | null = null;
        let gone = false;
        void listen<OverlayState>("voice-overlay-state", (next) => setState({ ...INITIAL, ...next })).then((unlisten) => {
            if (gone) return unlisten();
            off = unlisten;
            void emit("voice-overlay-ready");
        });
        return () => {
            gone = true;
            off?.();
        };
    }, []);
    return (
        <div style={{ display: "flex", justifyContent: "center", alignItems: "center", height: "100vh" }}>
            <VoiceCapsule state={state} />
        </div>
    );
}

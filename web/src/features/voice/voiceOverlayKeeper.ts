// Keeping the voice overlay up while the worker is busy: every 600 ms, while the phase is neither
// "idle" nor "done", the overlay window is ensured (shown again when it was closed or hidden) and
// sent the current state; in "idle" or "done" it is hidden. A failure to show it is reported as
// "voice-worker-error" {code "overlay_show_failed"} and tried again on the next tick.
import type { VoicePhase } from "./voiceRecognition";
import { VOICE_OVERLAY_LABEL, type OverlayState } from "./voiceWorker";

export const OVERLAY_REFRESH_MS = 600;

export interface OverlayKeeperDeps {
    phase(): VoicePhase;
    overlayState(): OverlayState;
    invoke(command: "ensure_voice_overlay_window" | "hide_voice_overlay_window"): Promise<unknown>;
    emitTo(label: string, event: string, payload: unknown): Promise<unknown> | void;
    emit(event: string, payload: unknown): void;
    /** Calls `run` every `ms` until the returned function is called. */
    every(ms: number, run: () => void): () => void;
}

/** Starts keeping the overlay; the returned function stops it. */
export function keepVoiceOverlay(deps: OverlayKeeperDeps): () => void {
    return deps.every(OVERLAY_REFRESH_MS, () => {
        const phase = deps.phase();
        if (phase === "idle" || phase === "done") {
            void deps.invoke("hide_voice_overlay_window").catch(() => undefined);
            return;
        }
        void deps
            .invoke("ensure_voice_overlay_window")
            .then(() => deps.emitTo(VOICE_OVERLAY_LABEL, "voice-overlay-state", deps.overlayState()))
            .catch((error: unknown) => deps.emit("voice-worker-error", { code: "overlay_show_failed", message: String(error) }));
    });
}

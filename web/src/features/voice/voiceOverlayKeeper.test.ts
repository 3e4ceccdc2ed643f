import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VoicePhase } from "./voiceRecognition";
import type { OverlayState } from "./voiceWorker";
import { keepVoiceOverlay, OVERLAY_REFRESH_MS } from "./voiceOverlayKeeper";

// The application's side as the overlay window sees it: ensure shows it, hide hides it, and the
// user (or the window system) may close it at any time.
function harness(initial: VoicePhase) {
    let phase = initial;
    let showFails = false;
    const overlay = { visible: false, received: [] as OverlayState[] };
    const errors: unknown[] = [];
    const state = (): OverlayState => ({ phase, level: 0, elapsedMs: 0, errorMessage: null, liveText: "", shortcutLabel: "Ctrl+Shift+V" });
    const stop = keepVoiceOverlay({
        phase: () => phase,
        overlayState: state,
        invoke: async (command) => {
            if (command === "hide_voice_overlay_window") overlay.visible = false;
            else if (showFails) throw new Error("语音悬浮窗未初始化");
            else overlay.visible = true;
            return null;
        },
        emitTo: (label, event, payload) => {
            if (label === "voice-overlay" && event === "voice-overlay-state" && overlay.visible) overlay.received.push(payload as OverlayState);
        },
        emit: (event, payload) => errors.push({ event, payload }),
        every: (ms, run) => {
            const id = setInterval(run, ms);
            return () => clearInterval(id);
        },
    });
    return {
        overlay,
        errors,
        stop,
        setPhase: (next: VoicePhase) => (phase = next),
        failShowing: (fails: boolean) => (showFails = fails),
    };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("keeping the voice overlay up", () => {
    it("shows a closed overlay again within 600 ms while recording, with the current state", async () => {
        const h = harness("recording");
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
        expect(h.overlay.visible).toBe(true);

        h.overlay.visible = false; // closed by the user
        h.overlay.received.length = 0;
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS - 1);
        expect(h.overlay.visible).toBe(false);
        await vi.advanceTimersByTimeAsync(1);
        expect(h.overlay.visible).toBe(true);
        expect(h.overlay.received.at(-1)?.phase).toBe("recording");
        h.stop();
    });

    it.each<[VoicePhase, boolean]>([
        ["requesting_permission", true],
        ["recording", true],
        ["transcribing", true],
        ["error", true],
        ["done", false],
        ["idle", false],
    ])("in %s the overlay is shown: %s", async (phase, shown) => {
        const h = harness("recording");
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
        h.setPhase(phase);
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
        expect(h.overlay.visible).toBe(shown);
        h.stop();
    });

    it("reports a failure to show it and tries again on the next tick", async () => {
        const h = harness("recording");
        h.failShowing(true);
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
        expect(h.errors).toEqual([
            { event: "voice-worker-error", payload: { code: "overlay_show_failed", message: "Error: 语音悬浮窗未初始化" } },
        ]);
        h.failShowing(false);
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS);
        expect(h.overlay.visible).toBe(true);
        h.stop();
    });

    it("does nothing more once stopped", async () => {
        const h = harness("recording");
        h.stop();
        await vi.advanceTimersByTimeAsync(OVERLAY_REFRESH_MS * 3);
        expect(h.overlay.visible).toBe(false);
    });
});

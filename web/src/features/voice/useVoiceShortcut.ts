// The main window's voice shortcut: the global registration of the stored shortcut, and the
// in-window shortcut and Escape while it is not registered.
import { useEffect, useMemo } from "react";
import { emit, invoke } from "../../bridge";
import { useAppEvent } from "../../app/listenScoped";
import { showToast } from "../../toast/showToast";
import { configureVoiceGlobalShortcut } from "../settings/pageCommands";
import type { VoicePhase } from "./voiceRecognition";
import { VOICE_SHORTCUT_STATE, VOICE_WORKER_CONTROL, VOICE_SHORTCUT_WARNING_KEY, VOICE_WORKER_PHASE, VoiceShortcutControl } from "./voiceShortcutControl";

export function useVoiceShortcut(voiceShortcut: string, enabled: boolean): void {
    const control = useMemo(
        () =>
            new VoiceShortcutControl({
                configure: configureVoiceGlobalShortcut,
                control: (action) => void emit(VOICE_WORKER_CONTROL, { action }),
                warn: (message, key) => showToast.warning({ title: message, key }),
            }),
        [],
    );

    useEffect(() => {
        if (!enabled) return;
        void invoke<boolean>("is_voice_global_shortcut_registered")
            .then((registered) => control.setRegistered(registered === true))
            .catch(() => undefined);
    }, [control, enabled]);

    useEffect(() => {
        if (enabled) void control.apply(voiceShortcut);
    }, [control, voiceShortcut, enabled]);

    useAppEvent<{ registered?: boolean }>(VOICE_SHORTCUT_STATE, (payload) => control.setRegistered(payload?.registered === true));
    useAppEvent<VoicePhase>(VOICE_WORKER_PHASE, (phase) => control.setPhase(phase));
    // The worker's failures are shown here: it has no screen of its own.
    useAppEvent<{ code?: string; message?: string }>("voice-worker-error", (payload) => {
        const message = payload?.message ?? "";
        if (payload?.code === "shortcut_register_failed") showToast.warning({ title: message, key: VOICE_SHORTCUT_WARNING_KEY });
        else showToast.error({ title: message });
    });

    useEffect(() => {
        if (!enabled) return;
        const down = (event: KeyboardEvent) => {
            if (control.keyDown(event)) event.preventDefault();
        };
        const up = (event: KeyboardEvent) => {
            if (control.keyUp(event)) event.preventDefault();
        };
        window.addEventListener("keydown", down, true);
        window.addEventListener("keyup", up, true);
        return () => {
            window.removeEventListener("keydown", down, true);
            window.removeEventListener("keyup", up, true);
        };
    }, [control, enabled]);
}

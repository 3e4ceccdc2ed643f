// The main window's microphone button: a 40 px circle at the work area's bottom right that toggles
// voice input and shows the worker's phase; its context menu hides it.
import { Dropdown } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { currentWindowLabel, emit, emitTo } from "../../bridge";
import { useAppEvent } from "../../app/listenScoped";
import { showToast } from "../../toast/showToast";
import { applySettings } from "../settings/pages/pageStore";
import type { VoicePhase } from "./voiceRecognition";
import { VOICE_WORKER_CONTROL, VOICE_WORKER_PHASE } from "./voiceShortcutControl";

export function VoiceTrigger({ visible }: { visible: boolean }) {
    const { t } = useTranslation();
    const [phase, setPhase] = useState<VoicePhase>("idle");
    useAppEvent<VoicePhase>(VOICE_WORKER_PHASE, (next) => setPhase(next));
    useEffect(() => {
        void currentWindowLabel().then((label) => emitTo("voice-worker", "voice-worker-phase-request", label));
    }, []);
    if (!visible) return null;
    const hide = () => {
        applySettings({ voiceTriggerVisible: false });
        showToast.info(t("settings.voiceRecognition.triggerHidden"));
    };
    return (
        <Dropdown trigger={["contextMenu"]} menu={{ items: [{ key: "hide", label: t("settings.voiceRecognition.hideTrigger"), onClick: hide }] }}>
            <button
                type="button"
                className="mivora-voice-trigger"
                data-phase={phase}
                aria-label={t("settings.voice.idleTooltip")}
                title={t("settings.voice.idleTooltip")}
                onClick={() => void emit(VOICE_WORKER_CONTROL, { action: "toggle" })}
                style={{
                    position: "absolute",
                    right: 14,
                    bottom: 14,
                    width: 40,
                    height: 40,
                    borderRadius: "50%",
                    zIndex: 20,
                    border: "none",
                    cursor: "pointer",
                    color: "#fff",
                    background: phase === "recording" || phase === "error" ? "#d9363e" : phase === "done" ? "#389e0d" : "#1668dc",
                }}
            >
                <svg width="16" height="16" viewBox="0 0 24 24" fill="currentColor" aria-hidden>
                    <path d="M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.92V21h2v-3.08A7 7 0 0 0 19 11h-2z" />
                </svg>
            </button>
        </Dropdown>
    );
}

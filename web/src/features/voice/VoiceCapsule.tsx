// The voice state as a small capsule: hidden while idle; the phase's icon and text with the
// shortcut, the live text and, while recording, level bars and the elapsed time.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { elapsedLabel } from "./voiceRecognition";
import type { OverlayState } from "./voiceWorker";
import "./voiceCapsule.css";

const PHASE_TEXT: Record<string, string> = {
    idle: "settings.voice.idleTooltip",
    requesting_permission: "settings.voice.requestingPermission",
    recording: "settings.voice.recordingTooltip",
    transcribing: "settings.voice.transcribing",
    done: "settings.voice.doneTooltip",
};

function useEasedLevel(level: number, bars: number): number[] {
    const [heights, setHeights] = useState(() => new Array<number>(bars).fill(0));
    const target = useRef(level);
    target.current = level;
    useEffect(() => {
        const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
        let frame = 0;
        const step = () => {
            setHeights((current) =>
                current.map((h, i) => {
                    const wave = 0.6 + 0.4 * Math.abs(Math.sin((i + 1) * 1.7));
                    const goal = Math.min(1, target.current * 2.25 * wave);
                    return reduced ? goal : h + (goal - h) * 0.18;
                }),
            );
            frame = requestAnimationFrame(step);
        };
        frame = requestAnimationFrame(step);
        return () => cancelAnimationFrame(frame);
    }, [bars]);
    return heights;
}

export function VoiceCapsule({ state, compact = false }: { state: OverlayState; compact?: boolean }) {
    const { t } = useTranslation();
    const heights = useEasedLevel(state.level, compact ? 11 : 3);
    if (state.phase === "idle") return null;
    const tone = state.phase === "recording" || state.phase === "error" ? "error" : state.phase === "done" ? "success" : "primary";
    const busy = state.phase === "requesting_permission" || state.phase === "transcribing";
    const text = state.phase === "error" ? state.errorMessage || t("settings.voice.errorTooltip") : t(PHASE_TEXT[state.phase]);
    return (
        <div className={`mivora-voice-capsule mivora-voice-capsule--${tone}`} data-phase={state.phase} role="status">
            <span className={busy ? "mivora-voice-capsule__spinner" : "mivora-voice-capsule__dot"} aria-hidden />
            <span className="mivora-voice-capsule__text">
                {text}
                {state.shortcutLabel ? ` (${state.shortcutLabel})` : ""}
            </span>
            {state.liveText ? <span className="mivora-voice-capsule__live">{state.liveText}</span> : null}
            {state.phase === "recording" ? (
                <>
                    <span className="mivora-voice-capsule__bars" aria-hidden>
                        {heights.map((h, i) => (
                            <span key={i} style={{ transform: `scaleY(${Math.max(0.1, h)})` }} />
                        ))}
                    </span>
                    <span className="mivora-voice-capsule__time">{elapsedLabel(state.elapsedMs)}</span>
                </>
            ) : null}
        </div>
    );
}

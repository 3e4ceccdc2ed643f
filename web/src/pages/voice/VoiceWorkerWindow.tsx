// The hidden voice worker window ("index.html?worker=voice"): records while the user holds the
// shortcut, has the speech recognised and polished, and hands the text to the focused window. It
// draws nothing; the overlay window shows its state.
import { useEffect } from "react";
import i18next from "i18next";
import { emit, emitTo, invoke, listen } from "../../bridge";
import { appStore } from "../../app/appStores";
import { bytesToBase64 } from "../../bridge/frames";
import { canRecordHere, openBrowserMicrophone } from "../../features/voice/browserRecording";
import {
    VoiceError,
    clipAnswerError,
    clipAnswerText,
    dashScopeClipRequests,
    encodeWav,
    voiceRoute,
    type VoiceControlAction,
} from "../../features/voice/voiceRecognition";
import { keepVoiceOverlay } from "../../features/voice/voiceOverlayKeeper";
import { VoiceWorker, type LiveEvent, type VoiceConfig } from "../../features/voice/voiceWorker";

function configFromSettings(): VoiceConfig {
    const s = appStore.getState();
    return {
        apiKey: s.asrApiKey,
        authMode: s.asrAuthMode,
        model: s.asrModel,
        region: s.asrRegion,
        language: s.asrLanguage,
        polishEnabled: s.voicePolishEnabled,
        polishModel: s.voicePolishModel,
        polishProvider: s.voicePolishProvider,
        polishApiKey: s.voicePolishApiKey,
        polishAuthMode: s.voicePolishAuthMode,
        polishRegion: s.voicePolishRegion,
        polishStyle: s.voicePolishStyle,
        polishInstructions: s.voicePolishInstructions,
        shortcut: s.voiceShortcut,
        inputTarget: "system",
    };
}

async function postClip(url: string, apiKey: string, body: unknown): Promise<string> {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 30_000);
    let response: Response;
    try {
        response = await fetch(url, {
            method: "POST",
            headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" },
            body: JSON.stringify(body),
            signal: abort.signal,
        });
    } catch (error) {
        if (abort.signal.aborted) throw new VoiceError("timeout", "转录超时");
        throw new VoiceError("network", "网络错误，请检查连接");
    } finally {
        clearTimeout(timer);
    }
    const text = await response.text();
    if (!response.ok) throw clipAnswerError(response.status, text);
    return clipAnswerText(text);
}

async function transcribeClip(config: VoiceConfig, samples: Float32Array): Promise<string> {
    const wav = bytesToBase64(encodeWav([samples]));
    const apiKey = config.apiKey.trim();
    if (voiceRoute(config.model) === "dashscope") {
        const [compatible, native] = dashScopeClipRequests(config.model, config.region, config.language, `data:audio/wav;base64,${wav}`);
        try {
            return await postClip(compatible.url, apiKey, compatible.body);
        } catch (error) {
            if (!(error instanceof VoiceError) || error.code !== "network") throw error;
            return await postClip(native.url, apiKey, native.body);
        }
    }
    return invoke<string>("transcribe_audio", { audioBase64: wav, mimeType: "audio/wav", model: config.model, apiKey, authMode: config.authMode });
}

export default function VoiceWorkerWindow() {
    useEffect(() => {
        const worker = new VoiceWorker(configFromSettings(), {
            canRecord: canRecordHere,
            openMicrophone: openBrowserMicrophone,
            invoke: (command, args) => invoke(command, args),
            transcribeClip,
            emit: (event, payload) => void emit(event, payload),
            emitTo: (label, event, payload) => void emitTo(label, event, payload),
            translate: (key) => i18next.t(key),
            newSessionId: () => crypto.randomUUID(),
            now: () => Date.now(),
            setTimer: (ms, run) => {
                const id = setTimeout(run, ms);
                return () => clearTimeout(id);
            },
        });
        // The overlay is brought up while the worker is busy, and sent its state again every
        // 600 ms so that a closed or moved overlay comes back.
        const stopOverlay = keepVoiceOverlay({
            phase: () => worker.currentPhase,
            overlayState: () => worker.overlayState,
            invoke: (command) => invoke(command),
            emitTo: (label, event, payload) => emitTo(label, event, payload),
            emit: (event, payload) => void emit(event, payload),
            every: (ms, run) => {
                const id = setInterval(run, ms);
                return () => clearInterval(id);
            },
        });
        const control = (payload: { action?: VoiceControlAction } | null) => {
            if (payload?.action) worker.control(payload.action);
        };
        const subscriptions = [
            listen<{ action?: VoiceControlAction }>("voice-worker-control", control),
            listen<{ action?: VoiceControlAction }>("voice-global-shortcut-trigger", control),
            listen<Partial<VoiceConfig>>("voice-worker-config", (partial) => worker.mergeConfig(partial ?? {})),
            listen<string>("voice-worker-phase-request", (label) => {
                if (typeof label === "string") void emitTo(label, "voice-worker-phase", worker.currentPhase);
            }),
            listen("voice-overlay-ready", () => void emitTo("voice-overlay", "voice-overlay-state", worker.overlayState)),
            listen<LiveEvent>("voice-live-asr-event", (event) => worker.liveEvent(event)),
        ];
        const unsubscribeStore = appStore.subscribe(() => worker.mergeConfig(configFromSettings()));
        return () => {
            stopOverlay();
            unsubscribeStore();
            for (const s of subscriptions) void s.then((off) => off());
        };
    }, []);
    return null;
}

// The voice worker's recorder: one attempt at a time, from the microphone to the text delivered to
// the focused window. The browser and the back end come in through `VoiceWorkerDeps`, so that the
// flow runs without either.
//
// Invariants: every start takes a new attempt number and whatever an older attempt still produces
// is dropped; a live session's audio blocks are sent strictly one after another and finish waits
// for the last; the phase goes idle -> requesting_permission -> recording -> transcribing -> done
// -> idle, with error from any active phase and cancel back to idle.
import {
    VoiceError,
    controlDecision,
    deliveryFailureKey,
    isFillerResult,
    languageContext,
    voiceRoute,
    type VoiceControlAction,
    type VoiceErrorCode,
    type VoicePhase,
} from "./voiceRecognition";

export interface VoiceConfig {
    apiKey: string;
    authMode: string;
    model: string;
    region: string;
    language: string;
    polishEnabled: boolean;
    polishModel: string;
    polishProvider: string;
    polishApiKey: string;
    polishAuthMode: string;
    polishRegion: string;
    polishStyle: string;
    polishInstructions: string;
    shortcut: string;
    inputTarget: "system";
}

export interface OverlayState {
    phase: VoicePhase;
    level: number;
    elapsedMs: number;
    errorMessage: string | null;
    liveText: string;
    shortcutLabel: string;
}

export interface LiveEvent {
    session_id: string;
    kind: "result" | "error" | "finished";
    text?: string;
    sentence_end?: boolean;
    message?: string;
}

/** An open microphone: its blocks of 16 kHz mono samples go to `onBlock`; `stop` ends it and
 * gives the whole recording as 16 kHz mono samples. */
export interface Recording {
    stop(): Promise<Float32Array>;
    discard(): void;
    level(): number;
}

export interface VoiceWorkerDeps {
    canRecord(): boolean;
    openMicrophone(onBlock: ((pcm: number[]) => void) | null): Promise<Recording>;
    invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
    transcribeClip(config: VoiceConfig, samples: Float32Array): Promise<string>;
    emit(event: string, payload: unknown): void;
    emitTo(label: string, event: string, payload: unknown): void;
    translate(key: string): string;
    newSessionId(): string;
    now(): number;
    setTimer(ms: number, run: () => void): () => void;
}

export const VOICE_OVERLAY_LABEL = "voice-overlay";
const MAX_RECORDING_MS = 60_000;
const STARTUP_TIMEOUT_MS = 20_000;

function errorOf(error: unknown, fallbackCode: VoiceErrorCode, fallback: string): VoiceError {
    if (error instanceof VoiceError) return error;
    const name = (error as { name?: string } | null)?.name;
    if (name === "NotAllowedError" || name === "SecurityError") return new VoiceError("permission_denied", "麦克风权限被拒绝");
    if (name === "NotFoundError" || name === "OverconstrainedError") return new VoiceError("no_microphone", "未检测到可用麦克风");
    const message = typeof error === "string" ? error : error instanceof Error ? error.message : "";
    return new VoiceError(fallbackCode, message || fallback);
}

export class VoiceWorker {
    private attempt = 0;
    private phase: VoicePhase = "idle";
    private overlay: OverlayState;
    private recording: Recording | null = null;
    private sessionId: string | null = null;
    private sends: Promise<unknown> = Promise.resolve();
    private sendFailed = false;
    private finals: string[] = [];
    private liveResolve: ((text: string) => void) | null = null;
    private liveReject: ((error: VoiceError) => void) | null = null;
    private timers: (() => void)[] = [];
    private startedAt = 0;

    constructor(
        private config: VoiceConfig,
        private readonly deps: VoiceWorkerDeps,
    ) {
        this.overlay = { phase: "idle", level: 0, elapsedMs: 0, errorMessage: null, liveText: "", shortcutLabel: config.shortcut || "Ctrl+Shift+V" };
    }

    get currentPhase(): VoicePhase {
        return this.phase;
    }

    get overlayState(): OverlayState {
        return this.overlay;
    }

    mergeConfig(partial: Partial<VoiceConfig>): void {
        this.config = { ...this.config, ...partial };
        this.update({ shortcutLabel: this.config.shortcut || "Ctrl+Shift+V" });
    }

    control(action: VoiceControlAction): void {
        const decision = controlDecision(this.phase, action);
        if (decision === "start") void this.start();
        else if (decision === "stop") void this.stop();
        else if (decision === "cancel") this.cancel();
    }

    liveEvent(event: LiveEvent): void {
        if (event.session_id !== this.sessionId) return;
        if (event.kind === "result") {
            if (event.sentence_end) this.finals.push(event.text ?? "");
            this.update({ liveText: this.finals.join("") + (event.sentence_end ? "" : (event.text ?? "")) });
        } else if (event.kind === "error") {
            this.failLive(new VoiceError("network", event.message || "实时转写失败"));
        } else {
            const resolve = this.liveResolve;
            this.liveResolve = this.liveReject = null;
            resolve?.(this.finals.join("").trim());
        }
    }

    private clearTimers(): void {
        for (const clear of this.timers.splice(0)) clear();
    }

    private update(patch: Partial<OverlayState>): void {
        this.overlay = { ...this.overlay, ...patch };
        this.deps.emitTo(VOICE_OVERLAY_LABEL, "voice-overlay-state", this.overlay);
    }

    private setPhase(phase: VoicePhase, patch: Partial<OverlayState> = {}): void {
        const changed = phase !== this.phase;
        this.phase = phase;
        this.update({ ...patch, phase });
        if (changed) this.deps.emit("voice-worker-phase", phase);
    }

    private async start(): Promise<void> {
        this.clearTimers();
        const attempt = ++this.attempt;
        if (!this.deps.canRecord()) return this.fail(attempt, new VoiceError("not_supported", "当前环境不支持录音"));
        if (this.config.apiKey.trim() === "") return this.fail(attempt, new VoiceError("no_api_key", "请先在设置中配置语音识别 API Key"));
        this.finals = [];
        this.sendFailed = false;
        this.sends = Promise.resolve();
        this.setPhase("requesting_permission", { errorMessage: null, liveText: "", level: 0, elapsedMs: 0 });
        this.timers.push(
            this.deps.setTimer(STARTUP_TIMEOUT_MS, () => {
                if (attempt === this.attempt && this.phase === "requesting_permission")
                    this.fail(attempt, new VoiceError("unknown", this.deps.translate("settings.voice.startupTimeout")));
            }),
        );
        const live = voiceRoute(this.config.model) === "live";
        try {
            if (live) {
                this.sessionId = this.deps.newSessionId();
                await this.deps.invoke("start_live_asr", {
                    sessionId: this.sessionId,
                    apiKey: this.config.apiKey.trim(),
                    model: this.config.model,
                    region: this.config.region,
                    languageContext: languageContext(this.config.language, this.config.model),
                });
            } else {
                this.sessionId = null;
            }
            const recording = await this.deps.openMicrophone(live ? (pcm) => this.sendBlock(attempt, pcm) : null);
            if (attempt !== this.attempt || this.phase !== "requesting_permission") {
                recording.discard();
                return;
            }
            this.recording = recording;
        } catch (error) {
            if (attempt !== this.attempt) return;
            return this.fail(attempt, errorOf(error, "unknown", "录音启动失败"));
        }
        this.clearTimers();
        this.startedAt = this.deps.now();
        this.setPhase("recording");
        const tick = () => {
            if (attempt !== this.attempt || this.phase !== "recording") return;
            const elapsedMs = this.deps.now() - this.startedAt;
            this.update({ level: this.recording?.level() ?? 0, elapsedMs });
            if (elapsedMs >= MAX_RECORDING_MS) void this.stop();
            else this.timers.push(this.deps.setTimer(200, tick));
        };
        this.timers.push(this.deps.setTimer(200, tick));
    }

    private sendBlock(attempt: number, pcm: number[]): void {
        const sessionId = this.sessionId;
        this.sends = this.sends.then(async () => {
            if (attempt !== this.attempt || this.sendFailed || sessionId === null) return;
            try {
                await this.deps.invoke("send_live_asr_audio", { sessionId, audio: pcm });
            } catch {
                this.sendFailed = true;
                this.failLive(new VoiceError("network", "发送实时音频失败"));
            }
        });
    }

    private failLive(error: VoiceError): void {
        const reject = this.liveReject;
        this.liveResolve = this.liveReject = null;
        if (reject) reject(error);
        else if (this.phase === "recording") this.fail(this.attempt, error);
    }

    private async stop(): Promise<void> {
        if (this.phase === "requesting_permission") return this.cancel();
        if (this.phase !== "recording" || this.recording === null) return;
        const attempt = this.attempt;
        this.clearTimers();
        const recording = this.recording;
        this.recording = null;
        this.setPhase("transcribing", { level: 0 });
        let text: string;
        try {
            const samples = await recording.stop();
            if (voiceRoute(this.config.model) === "live") {
                const sessionId = this.sessionId!;
                const result = new Promise<string>((resolve, reject) => {
                    this.liveResolve = resolve;
                    this.liveReject = reject;
                });
                await this.sends;
                if (this.sendFailed) throw new VoiceError("network", "发送实时音频失败");
                await this.deps.invoke("finish_live_asr", { sessionId });
                text = await result;
            } else {
                if (samples.length === 0) throw new VoiceError("empty_audio", "未识别到语音内容");
                text = (await this.deps.transcribeClip(this.config, samples)).replace(/[\s/]+$/u, "");
            }
        } catch (error) {
            if (attempt !== this.attempt) return;
            return this.fail(attempt, errorOf(error, "network", "实时转写失败"));
        }
        if (attempt !== this.attempt) return;
        if (text.trim() === "" || isFillerResult(text, this.config.model))
            return this.fail(attempt, new VoiceError("empty_audio", "未识别到语音内容"));
        if (this.config.polishEnabled && this.config.polishApiKey.trim() !== "") {
            try {
                text = await this.deps.invoke<string>("polish_voice_text", {
                    text,
                    provider: this.config.polishProvider,
                    polishModel: this.config.polishModel,
                    apiKey: this.config.polishApiKey.trim(),
                    authMode: this.config.polishAuthMode,
                    region: this.config.polishRegion,
                    style: this.config.polishStyle,
                    instructions: this.config.polishInstructions,
                });
            } catch (error) {
                console.warn("voice text polishing failed; using original transcription:", error);
            }
            if (attempt !== this.attempt) return;
        }
        this.setPhase("done", { liveText: "" });
        this.timers.push(this.deps.setTimer(2000, () => attempt === this.attempt && this.phase === "done" && this.setPhase("idle")));
        try {
            await this.deps.invoke("send_text_to_focused_window", { text });
        } catch (error) {
            this.deps.emit("voice-worker-error", { code: "system_input_failed", message: this.deps.translate(deliveryFailureKey(error)) });
        }
    }

    private cancel(): void {
        this.attempt++;
        this.clearTimers();
        this.recording?.discard();
        this.recording = null;
        if (this.sessionId !== null) void this.deps.invoke("cancel_live_asr", { sessionId: this.sessionId }).catch(() => undefined);
        this.sessionId = null;
        this.liveResolve = this.liveReject = null;
        this.setPhase("idle", { liveText: "", level: 0, elapsedMs: 0, errorMessage: null });
    }

    private fail(attempt: number, error: VoiceError): void {
        if (attempt !== this.attempt) return;
        this.clearTimers();
        this.recording?.discard();
        this.recording = null;
        if (this.sessionId !== null) void this.deps.invoke("cancel_live_asr", { sessionId: this.sessionId }).catch(() => undefined);
        this.sessionId = null;
        this.setPhase("error", { errorMessage: error.message, level: 0 });
        this.deps.emit("voice-worker-error", { code: error.code, message: error.message });
        this.timers.push(this.deps.setTimer(2600, () => attempt === this.attempt && this.phase === "error" && this.setPhase("idle")));
    }
}

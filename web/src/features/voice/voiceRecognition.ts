// What the voice worker decides without a microphone or a network: the recognition route of a
// model, the language context, filler results, the audio formats, the DashScope one-clip requests
// and their answers, and the texts of its errors.

export type VoicePhase = "idle" | "requesting_permission" | "recording" | "transcribing" | "done" | "error";
export type VoiceControlAction = "press" | "release" | "toggle" | "cancel";
export type VoiceRoute = "live" | "dashscope" | "app";
export type VoiceRegion = "beijing" | "singapore" | "us";
export type VoiceErrorCode =
    | "permission_denied"
    | "no_microphone"
    | "no_api_key"
    | "not_supported"
    | "network"
    | "http_4xx"
    | "http_5xx"
    | "timeout"
    | "empty_audio"
    | "unknown";

export const LIVE_MODEL = "qwen-audio-3.0-asr-flash-streaming";
const DASHSCOPE_CLIP_MODELS = ["fun-asr-flash-2026-06-15", "qwen3-asr-flash", "qwen3-asr-flash-2026-02-10", "qwen3-asr-flash-2025-09-08"];

export function voiceRoute(model: string): VoiceRoute {
    if (model === LIVE_MODEL) return "live";
    if (DASHSCOPE_CLIP_MODELS.includes(model)) return "dashscope";
    return "app";
}

/** The provider that a model belongs to. */
export function isDashScopeModel(model: string): boolean {
    return ["fun-asr-flash", "qwen3-asr-flash", "qwen-audio-3.0-asr"].some((prefix) => model.startsWith(prefix));
}

const LANGUAGE_CONTEXT: Record<string, string> = {
    zh: "这是一段以简体中文为主的语音，可能夹杂英文单词、日文、缩写和代码术语。",
    en: "The audio is mainly English, with possible Chinese, Japanese, abbreviations and code terms.",
    ja: "日本語を中心とした音声で、英単語、中国語、略語、コード用語が混在する場合があります。",
};

/** None for "auto" and for the "fun-asr-flash" models. */
export function languageContext(language: string, model: string): string | null {
    if (model.startsWith("fun-asr-flash")) return null;
    return LANGUAGE_CONTEXT[language] ?? null;
}

const FILLERS = ["嗯", "啊", "呃", "哦", "噢", "the", "um", "uh", "hmm", "mhm"];

/** Whether a recognised text only says that nobody spoke. */
export function isFillerResult(text: string, model: string): boolean {
    const value = text.trim().toLowerCase().replace(/[。.,，!！?？\s]+$/u, "");
    if (value === "") return true;
    const extra = isDashScopeModel(model) ? ["嗯嗯", "啊啊"] : ["嗯嗯", "啊啊", "呃呃", "uh-huh"];
    return FILLERS.includes(value) || extra.includes(value);
}

/** What a control action does in a phase. */
export function controlDecision(phase: VoicePhase, action: VoiceControlAction): "start" | "stop" | "cancel" | "ignore" {
    const startable = phase === "idle" || phase === "done" || phase === "error";
    switch (action) {
        case "press":
            return startable ? "start" : "ignore";
        case "release":
            return phase === "recording" || phase === "requesting_permission" ? "stop" : "ignore";
        case "toggle":
            if (phase === "recording") return "stop";
            if (phase === "requesting_permission" || phase === "transcribing") return "cancel";
            return "start";
        case "cancel":
            return startable && phase !== "error" && phase !== "done" ? "ignore" : "cancel";
    }
}

/** One block of samples as signed 16-bit little-endian PCM: clamped to -1..1, negative values
 * scaled by 32768, positive by 32767. */
export function pcm16Bytes(samples: Float32Array): number[] {
    const out = new Array<number>(samples.length * 2);
    for (let i = 0; i < samples.length; i++) {
        const s = Math.max(-1, Math.min(1, samples[i]));
        const v = s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
        const u = v & 0xffff;
        out[2 * i] = u & 0xff;
        out[2 * i + 1] = u >> 8;
    }
    return out;
}

/** A mono 16 kHz 16-bit PCM WAV file of the channels' average. */
export function encodeWav(channels: Float32Array[], sampleRate = 16000): Uint8Array {
    const length = channels.length === 0 ? 0 : channels[0].length;
    const bytes = new Uint8Array(44 + length * 2);
    const view = new DataView(bytes.buffer);
    const ascii = (offset: number, text: string) => [...text].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
    ascii(0, "RIFF");
    view.setUint32(4, 36 + length * 2, true);
    ascii(8, "WAVE");
    ascii(12, "fmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, sampleRate, true);
    view.setUint32(28, sampleRate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    ascii(36, "data");
    view.setUint32(40, length * 2, true);
    for (let i = 0; i < length; i++) {
        let sum = 0;
        for (const channel of channels) sum += channel[i];
        const s = Math.max(-1, Math.min(1, sum / channels.length));
        view.setInt16(44 + 2 * i, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
    }
    return bytes;
}

const DASHSCOPE_HOSTS: Record<VoiceRegion, string> = {
    beijing: "https://dashscope.aliyuncs.com",
    singapore: "https://dashscope-intl.aliyuncs.com",
    us: "https://dashscope-us.aliyuncs.com",
};

export function dashScopeHost(region: string): string {
    return DASHSCOPE_HOSTS[(region as VoiceRegion) in DASHSCOPE_HOSTS ? (region as VoiceRegion) : "beijing"];
}

export interface ClipRequest {
    url: string;
    body: Record<string, unknown>;
}

/** The OpenAI-compatible request (first) and the native one (after a network failure). */
export function dashScopeClipRequests(model: string, region: string, language: string, wavDataUrl: string): [ClipRequest, ClipRequest] {
    const context = languageContext(language, model);
    const fun = model.startsWith("fun-asr-flash");
    const format = fun ? { format: "wav", sample_rate: "16000" } : {};
    const compatible: Record<string, unknown> = {
        model,
        messages: [
            ...(context ? [{ role: "system", content: context }] : []),
            { role: "user", content: [{ type: "input_audio", input_audio: { data: wavDataUrl } }] },
        ],
        stream: false,
        ...format,
        asr_options: { enable_itn: false },
    };
    const native: Record<string, unknown> = {
        model,
        input: {
            messages: [
                ...(context ? [{ role: "system", content: [{ text: context }] }] : []),
                { role: "user", content: [{ audio: wavDataUrl }] },
            ],
        },
        parameters: { ...format, asr_options: { enable_itn: false } },
    };
    const host = dashScopeHost(region);
    return [
        { url: `${host}/compatible-mode/v1/chat/completions`, body: compatible },
        { url: `${host}/api/v1/services/aigc/multimodal-generation/generation`, body: native },
    ];
}

export class VoiceError extends Error {
    constructor(
        readonly code: VoiceErrorCode,
        message: string,
    ) {
        super(message);
    }
}

function messageContent(content: unknown): string | null {
    if (typeof content === "string") return content;
    if (Array.isArray(content) && content.length > 0 && typeof content[0]?.text === "string") return content[0].text;
    return null;
}

/** The recognised text of an answer's body; a body that is not JSON is the text itself. */
export function clipAnswerText(body: string): string {
    let parsed: any;
    try {
        parsed = JSON.parse(body);
    } catch {
        return body;
    }
    const text =
        messageContent(parsed?.output?.choices?.[0]?.message?.content) ?? messageContent(parsed?.choices?.[0]?.message?.content) ?? "";
    return text.replace(/[\s/]+$/u, "");
}

function serviceMessage(body: string): string | null {
    try {
        const parsed = JSON.parse(body);
        if (typeof parsed?.code === "string" && typeof parsed?.message === "string") return `${parsed.code}: ${parsed.message}`;
        if (typeof parsed?.error?.message === "string") return parsed.error.message;
        if (typeof parsed?.message === "string") return parsed.message;
    } catch {
        // not JSON
    }
    return null;
}

/** The failure of an answer that was not a success. */
export function clipAnswerError(status: number, body: string): VoiceError {
    if (status === 401) return new VoiceError("http_4xx", "API Key 无效或已过期");
    if (status === 403) return new VoiceError("http_4xx", "API Key 没有访问权限");
    if (status === 429) return new VoiceError("http_4xx", "调用频率超限，请稍后再试");
    if (status === 404) return new VoiceError("http_4xx", serviceMessage(body) ?? "当前模型不存在，或当前接口不支持该模型");
    if (status >= 500) return new VoiceError("http_5xx", "服务暂时不可用");
    return new VoiceError(status >= 400 && status < 500 ? "http_4xx" : "unknown", serviceMessage(body) ?? `请求失败 (${status})`);
}

const ERROR_TEXT_KEYS: Record<VoiceErrorCode, string | null> = {
    permission_denied: "settings.voice.permissionDenied",
    no_microphone: "settings.voice.noMicrophone",
    no_api_key: "settings.voice.noApiKey",
    not_supported: "settings.voice.notSupported",
    network: "settings.voice.networkError",
    http_4xx: "settings.voice.serviceUnavailable",
    http_5xx: "settings.voice.serviceUnavailable",
    timeout: "settings.voice.timeout",
    empty_audio: "settings.voice.emptyAudio",
    unknown: null,
};

export function errorTextKey(code: string): string | null {
    return ERROR_TEXT_KEYS[(code in ERROR_TEXT_KEYS ? code : "unknown") as VoiceErrorCode];
}

/** The text key the worker shows when delivering the text failed. */
export function deliveryFailureKey(error: unknown): string {
    const text = String(error);
    if (text.includes("settings.voice.inputFocusChanged")) return "settings.voice.inputFocusChanged";
    if (text.includes("settings.voice.inputUnconfirmed")) return "settings.voice.inputUnconfirmed";
    return "settings.voice.systemInputFailed";
}

/** The recording's level from the analyser's frequency bins (0 to 255 each). */
export function levelOf(bins: Uint8Array): number {
    if (bins.length === 0) return 0;
    let sum = 0;
    for (const b of bins) sum += b;
    return sum / bins.length / 255;
}

/** "mm:ss" of an elapsed time. */
export function elapsedLabel(ms: number): string {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    return `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
}

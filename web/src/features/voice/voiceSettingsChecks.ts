// The two live checks of the voice recognition settings: recognition with the entered key and
// model, and polishing of a sample sentence.
import { VoiceError, clipAnswerText, dashScopeClipRequests, encodeWav, isDashScopeModel, LIVE_MODEL } from "./voiceRecognition";

export const RECOGNITION_OK = "API Key、模型与 ASR 接口验证成功！";
export const RECOGNITION_FAILED = "ASR 请求失败，请检查网络、模型和 API Key 配置";

export interface RecognitionCheckInput {
    apiKey: string;
    model: string;
    region: string;
    language: string;
    authMode: string;
}

export interface CheckDeps {
    invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
    fetch(url: string, init: RequestInit): Promise<Pick<Response, "ok" | "status" | "text">>;
    sessionId(): string;
}

/** 250 ms of silence at 16 kHz as a WAV data address. */
export function silentClipDataUrl(): string {
    const wav = encodeWav([new Float32Array(4000)]);
    let binary = "";
    for (const b of wav) binary += String.fromCharCode(b);
    return `data:audio/wav;base64,${btoa(binary)}`;
}

/** Resolves with the text to show on success; rejects with the message to show. */
export async function checkRecognition(input: RecognitionCheckInput, deps: CheckDeps): Promise<string> {
    const apiKey = input.apiKey.trim();
    const model = input.model.trim();
    if (apiKey === "") throw new Error("请先输入 API Key");
    if (model === "") throw new Error("请先输入模型名称");
    try {
        if (model === LIVE_MODEL) {
            const sessionId = deps.sessionId();
            await deps.invoke("start_live_asr", { sessionId, apiKey, model, region: input.region, languageContext: null });
            await deps.invoke("finish_live_asr", { sessionId });
        } else if (isDashScopeModel(model)) {
            const [request] = dashScopeClipRequests(model, input.region, input.language, silentClipDataUrl());
            const response = await deps.fetch(request.url, {
                method: "POST",
                headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" },
                body: JSON.stringify(request.body),
            });
            const body = await response.text();
            if (!response.ok) {
                let message: string | null = null;
                try {
                    const parsed = JSON.parse(body);
                    if (typeof parsed?.message === "string") message = parsed.message;
                } catch {
                    // not JSON
                }
                throw new Error(message ?? `HTTP ${response.status}`);
            }
            clipAnswerText(body);
        } else {
            const clip = silentClipDataUrl();
            await deps.invoke("transcribe_audio", {
                audioBase64: clip.slice(clip.indexOf(",") + 1),
                mimeType: "audio/wav",
                model,
                apiKey,
                authMode: input.authMode,
            });
        }
    } catch (error) {
        const message = error instanceof Error || error instanceof VoiceError ? error.message : typeof error === "string" ? error : "";
        throw new Error(message || RECOGNITION_FAILED);
    }
    return RECOGNITION_OK;
}

export interface PolishCheckInput {
    sample: string;
    provider: string;
    model: string;
    apiKey: string;
    authMode: string;
    region: string;
    style: string;
    instructions: string;
}

export async function checkPolishing(input: PolishCheckInput, deps: Pick<CheckDeps, "invoke">): Promise<string> {
    const apiKey = input.apiKey.trim();
    if (apiKey === "") throw new Error("请先输入 API Key");
    return deps.invoke<string>("polish_voice_text", {
        text: input.sample,
        provider: input.provider,
        polishModel: input.model,
        apiKey,
        authMode: input.authMode,
        region: input.region,
        style: input.style,
        instructions: input.instructions,
    });
}

import { describe, expect, it } from "vitest";
import {
    clipAnswerError,
    clipAnswerText,
    controlDecision,
    dashScopeClipRequests,
    deliveryFailureKey,
    elapsedLabel,
    encodeWav,
    errorTextKey,
    isFillerResult,
    languageContext,
    pcm16Bytes,
    voiceRoute,
    type VoiceControlAction,
    type VoicePhase,
} from "./voiceRecognition";

describe("recognition routes and texts", () => {
    it("routes each model", () => {
        expect(voiceRoute("qwen-audio-3.0-asr-flash-streaming")).toBe("live");
        expect(voiceRoute("qwen3-asr-flash")).toBe("dashscope");
        expect(voiceRoute("fun-asr-flash-2026-06-15")).toBe("dashscope");
        expect(voiceRoute("mimo-v2.5-asr")).toBe("app");
        expect(voiceRoute("qwen3-asr-flash-latest")).toBe("app");
    });

    it("gives no language context for auto or fun-asr-flash", () => {
        expect(languageContext("auto", "qwen3-asr-flash")).toBeNull();
        expect(languageContext("zh", "fun-asr-flash-2026-06-15")).toBeNull();
        expect(languageContext("en", "qwen3-asr-flash")).toMatch(/^The audio is mainly English/);
    });

    it.each([
        ["嗯", "mimo-v2.5-asr", true],
        ["嗯。", "qwen3-asr-flash", true],
        ["uh-huh", "mimo-v2.5-asr", true],
        ["uh-huh", "qwen3-asr-flash", false],
        ["呃呃", "qwen3-asr-flash", false],
        ["  ", "qwen3-asr-flash", true],
        ["嗯，好的", "mimo-v2.5-asr", false],
    ])("filler %s for %s is %s", (text, model, filler) => {
        expect(isFillerResult(text, model)).toBe(filler);
    });

    it("maps delivery failures and error codes to their texts", () => {
        expect(deliveryFailureKey("settings.voice.inputFocusChanged")).toBe("settings.voice.inputFocusChanged");
        expect(deliveryFailureKey("settings.voice.inputUnconfirmed")).toBe("settings.voice.inputUnconfirmed");
        expect(deliveryFailureKey("系统输入发送失败，目标窗口可能不支持直接输入")).toBe("settings.voice.systemInputFailed");
        expect(errorTextKey("http_4xx")).toBe("settings.voice.serviceUnavailable");
        expect(errorTextKey("whatever")).toBeNull();
    });

    it("formats the elapsed time", () => {
        expect(elapsedLabel(0)).toBe("00:00");
        expect(elapsedLabel(61_999)).toBe("01:01");
    });
});

describe("control actions", () => {
    const table: [VoicePhase, VoiceControlAction, string][] = [
        ["idle", "press", "start"],
        ["done", "press", "start"],
        ["error", "press", "start"],
        ["recording", "press", "ignore"],
        ["transcribing", "press", "ignore"],
        ["recording", "release", "stop"],
        ["idle", "release", "ignore"],
        ["recording", "toggle", "stop"],
        ["requesting_permission", "toggle", "cancel"],
        ["transcribing", "toggle", "cancel"],
        ["idle", "toggle", "start"],
        ["transcribing", "cancel", "cancel"],
        ["idle", "cancel", "ignore"],
    ];
    it.each(table)("%s + %s -> %s", (phase, action, decision) => {
        expect(controlDecision(phase, action)).toBe(decision);
    });
});

describe("audio formats", () => {
    it("converts samples to 16-bit little-endian PCM with asymmetric scaling and clamping", () => {
        expect(pcm16Bytes(new Float32Array([0, 1, -1, 2, -2, 0.5]))).toEqual([0, 0, 0xff, 0x7f, 0x00, 0x80, 0xff, 0x7f, 0x00, 0x80, 0x00, 0x40]);
        expect(pcm16Bytes(new Float32Array(4096))).toHaveLength(8192);
    });

    it("writes a mono 16 kHz WAV of the channels' average", () => {
        const wav = encodeWav([new Float32Array([1, -1]), new Float32Array([0, -1])]);
        const view = new DataView(wav.buffer);
        expect(new TextDecoder().decode(wav.slice(0, 4))).toBe("RIFF");
        expect(view.getUint32(4, true)).toBe(36 + 4);
        expect(view.getUint16(20, true)).toBe(1);
        expect(view.getUint16(22, true)).toBe(1);
        expect(view.getUint32(24, true)).toBe(16000);
        expect(view.getUint16(34, true)).toBe(16);
        expect(view.getInt16(44, true)).toBe(Math.round(0.5 * 32767));
        expect(view.getInt16(46, true)).toBe(-32768);
    });
});

describe("DashScope one-clip requests", () => {
    it("builds both bodies with the language context and no format for qwen3", () => {
        const [compatible, native] = dashScopeClipRequests("qwen3-asr-flash", "singapore", "ja", "data:audio/wav;base64,AA==");
        expect(compatible.url).toBe("https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions");
        expect(JSON.stringify(compatible.body)).toBe(
            JSON.stringify({
                model: "qwen3-asr-flash",
                messages: [
                    { role: "system", content: languageContext("ja", "qwen3-asr-flash") },
                    { role: "user", content: [{ type: "input_audio", input_audio: { data: "data:audio/wav;base64,AA==" } }] },
                ],
                stream: false,
                asr_options: { enable_itn: false },
            }),
        );
        expect(native.url).toBe("https://dashscope-intl.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation");
        expect(native.body.parameters).toEqual({ asr_options: { enable_itn: false } });
    });

    it("sends format and sample rate for fun-asr-flash, without a system message", () => {
        const [compatible, native] = dashScopeClipRequests("fun-asr-flash-2026-06-15", "beijing", "zh", "data:x");
        expect(compatible.body).toMatchObject({ format: "wav", sample_rate: "16000" });
        expect((compatible.body.messages as unknown[]).length).toBe(1);
        expect(native.body.parameters).toEqual({ format: "wav", sample_rate: "16000", asr_options: { enable_itn: false } });
    });

    it("reads the text of either answer shape", () => {
        expect(clipAnswerText(JSON.stringify({ choices: [{ message: { content: "你好 /" } }] }))).toBe("你好");
        expect(clipAnswerText(JSON.stringify({ output: { choices: [{ message: { content: [{ text: "hi" }] } }] } }))).toBe("hi");
        expect(clipAnswerText("plain")).toBe("plain");
    });

    it.each([
        [401, "", "http_4xx", "API Key 无效或已过期"],
        [403, "", "http_4xx", "API Key 没有访问权限"],
        [429, "", "http_4xx", "调用频率超限，请稍后再试"],
        [404, JSON.stringify({ code: "ModelNotFound", message: "no" }), "http_4xx", "ModelNotFound: no"],
        [404, "", "http_4xx", "当前模型不存在，或当前接口不支持该模型"],
        [503, "", "http_5xx", "服务暂时不可用"],
        [400, JSON.stringify({ error: { message: "bad audio" } }), "http_4xx", "bad audio"],
        [302, "", "unknown", "请求失败 (302)"],
    ])("status %d", (status, body, code, message) => {
        const error = clipAnswerError(status, body);
        expect(error.code).toBe(code);
        expect(error.message).toBe(message);
    });
});

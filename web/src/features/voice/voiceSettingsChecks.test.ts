import { describe, expect, it } from "vitest";
import { RECOGNITION_FAILED, RECOGNITION_OK, checkPolishing, checkRecognition, silentClipDataUrl, type CheckDeps } from "./voiceSettingsChecks";

function deps(overrides: Partial<CheckDeps> = {}) {
    const calls: [string, Record<string, unknown>][] = [];
    const fetched: [string, RequestInit][] = [];
    const base: CheckDeps = {
        invoke: async <T,>(command: string, args: Record<string, unknown>) => {
            calls.push([command, args]);
            return "ok" as T;
        },
        fetch: async (url, init) => {
            fetched.push([url, init]);
            return { ok: true, status: 200, text: async () => JSON.stringify({ choices: [{ message: { content: "" } }] }) };
        },
        sessionId: () => "settings-test-1",
    };
    return { deps: { ...base, ...overrides }, calls, fetched };
}

const input = { apiKey: " key ", model: "mimo-v2.5-asr", region: "beijing", language: "auto", authMode: "token-plan" };

describe("recognition check", () => {
    it("asks for a key and a model first", async () => {
        await expect(checkRecognition({ ...input, apiKey: " " }, deps().deps)).rejects.toThrow("请先输入 API Key");
        await expect(checkRecognition({ ...input, model: "" }, deps().deps)).rejects.toThrow("请先输入模型名称");
    });

    it("streaming model: opens and finishes a session", async () => {
        const d = deps();
        await expect(checkRecognition({ ...input, model: "qwen-audio-3.0-asr-flash-streaming" }, d.deps)).resolves.toBe(RECOGNITION_OK);
        expect(d.calls.map(([c]) => c)).toEqual(["start_live_asr", "finish_live_asr"]);
        expect(d.calls[0][1]).toMatchObject({ sessionId: "settings-test-1", apiKey: "key" });
    });

    it("MiMo: sends the silent clip's Base64 through the application", async () => {
        const d = deps();
        await checkRecognition(input, d.deps);
        expect(d.calls[0][0]).toBe("transcribe_audio");
        expect(d.calls[0][1]).toMatchObject({ mimeType: "audio/wav", model: "mimo-v2.5-asr", apiKey: "key", authMode: "token-plan" });
        const bytes = atob(d.calls[0][1].audioBase64 as string);
        expect(bytes.length).toBe(44 + 8000);
        expect(silentClipDataUrl().startsWith("data:audio/wav;base64,")).toBe(true);
    });

    it("DashScope: posts to the region and reports the service's message or the status", async () => {
        const d = deps();
        await checkRecognition({ ...input, model: "qwen3-asr-flash", region: "us" }, d.deps);
        expect(d.fetched[0][0]).toBe("https://dashscope-us.aliyuncs.com/compatible-mode/v1/chat/completions");
        expect((d.fetched[0][1].headers as Record<string, string>).Authorization).toBe("Bearer key");
        const failing = (status: number, body: string) =>
            deps({ fetch: async () => ({ ok: false, status, text: async () => body }) }).deps;
        await expect(checkRecognition({ ...input, model: "qwen3-asr-flash" }, failing(401, JSON.stringify({ message: "bad key" })))).rejects.toThrow("bad key");
        await expect(checkRecognition({ ...input, model: "qwen3-asr-flash" }, failing(500, "oops"))).rejects.toThrow("HTTP 500");
    });

    it("a failure without a message gets the generic text", async () => {
        const d = deps({ invoke: async () => Promise.reject(new Error("")) });
        await expect(checkRecognition(input, d.deps)).rejects.toThrow(RECOGNITION_FAILED);
        const e = deps({ invoke: async () => Promise.reject("MiMo 服务错误") });
        await expect(checkRecognition(input, e.deps)).rejects.toThrow("MiMo 服务错误");
    });
});

describe("polishing check", () => {
    it("asks for a key, then polishes the sample", async () => {
        const d = deps();
        const polish = { sample: "嗯，明天", provider: "deepseek", model: "deepseek-flash", apiKey: "", authMode: "api", region: "beijing", style: "paragraphs", instructions: "" };
        await expect(checkPolishing(polish, d.deps)).rejects.toThrow("请先输入 API Key");
        await expect(checkPolishing({ ...polish, apiKey: " p " }, d.deps)).resolves.toBe("ok");
        expect(d.calls[0]).toEqual(["polish_voice_text", { text: "嗯，明天", provider: "deepseek", polishModel: "deepseek-flash", apiKey: "p", authMode: "api", region: "beijing", style: "paragraphs", instructions: "" }]);
    });
});

import { describe, expect, it } from "vitest";
import { VoiceWorker, type VoiceConfig, type VoiceWorkerDeps } from "./voiceWorker";

const baseConfig: VoiceConfig = {
    apiKey: "k",
    authMode: "api",
    model: "mimo-v2.5-asr",
    region: "beijing",
    language: "auto",
    polishEnabled: true,
    polishModel: "deepseek-flash",
    polishProvider: "deepseek",
    polishApiKey: "",
    polishAuthMode: "api",
    polishRegion: "beijing",
    polishStyle: "paragraphs",
    polishInstructions: "",
    shortcut: "Ctrl+Shift+V",
    inputTarget: "system",
};

function harness(config: Partial<VoiceConfig>, answers: { clip?: () => Promise<string>; polish?: () => Promise<string> } = {}) {
    const calls: [string, Record<string, unknown>][] = [];
    const events: [string, unknown][] = [];
    const phases: string[] = [];
    let block: ((pcm: number[]) => void) | null = null;
    const deps: VoiceWorkerDeps = {
        canRecord: () => true,
        openMicrophone: async (onBlock) => {
            block = onBlock;
            return { stop: async () => new Float32Array(1600), discard: () => undefined, level: () => 0.5 };
        },
        invoke: async <T,>(command: string, args: Record<string, unknown>) => {
            calls.push([command, args]);
            if (command === "polish_voice_text") return (await (answers.polish ?? (async () => "polished"))()) as T;
            return undefined as T;
        },
        transcribeClip: () => (answers.clip ?? (async () => "raw text"))(),
        emit: (event, payload) => {
            events.push([event, payload]);
            if (event === "voice-worker-phase") phases.push(payload as string);
        },
        emitTo: () => undefined,
        translate: (key) => `t:${key}`,
        newSessionId: () => "s1",
        now: () => 0,
        setTimer: () => () => undefined,
    };
    const worker = new VoiceWorker({ ...baseConfig, ...config }, deps);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    return { worker, calls, events, phases, settle, block: () => block };
}

describe("voice worker", () => {
    it("records, transcribes, polishes and delivers the text", async () => {
        const h = harness({ polishApiKey: "p" });
        h.worker.control("press");
        await h.settle();
        expect(h.worker.currentPhase).toBe("recording");
        h.worker.control("release");
        await h.settle();
        await h.settle();
        expect(h.phases).toEqual(["requesting_permission", "recording", "transcribing", "done"]);
        expect(h.calls.find(([c]) => c === "send_text_to_focused_window")?.[1]).toEqual({ text: "polished" });
    });

    it("delivers the raw text without a polishing key, and after a polishing failure", async () => {
        for (const setup of [harness({}), harness({ polishApiKey: "p" }, { polish: async () => Promise.reject("down") })]) {
            setup.worker.control("toggle");
            await setup.settle();
            setup.worker.control("toggle");
            await setup.settle();
            await setup.settle();
            expect(setup.calls.find(([c]) => c === "send_text_to_focused_window")?.[1]).toEqual({ text: "raw text" });
        }
    });

    it("a filler result is no speech and delivers nothing", async () => {
        const h = harness({}, { clip: async () => "嗯" });
        h.worker.control("press");
        await h.settle();
        h.worker.control("release");
        await h.settle();
        expect(h.worker.currentPhase).toBe("error");
        expect(h.events).toContainEqual(["voice-worker-error", { code: "empty_audio", message: "未识别到语音内容" }]);
        expect(h.calls.some(([c]) => c === "send_text_to_focused_window")).toBe(false);
    });

    it("cancelling while transcribing drops the late result", async () => {
        let answer: (text: string) => void = () => undefined;
        const h = harness({}, { clip: () => new Promise((resolve) => (answer = resolve)) });
        h.worker.control("press");
        await h.settle();
        h.worker.control("release");
        await h.settle();
        expect(h.worker.currentPhase).toBe("transcribing");
        h.worker.control("cancel");
        answer("late text");
        await h.settle();
        expect(h.worker.currentPhase).toBe("idle");
        expect(h.calls.some(([c]) => c === "send_text_to_focused_window")).toBe(false);
    });

    it("refuses to start without a key", async () => {
        const h = harness({ apiKey: "  " });
        h.worker.control("press");
        await h.settle();
        expect(h.events).toContainEqual(["voice-worker-error", { code: "no_api_key", message: "请先在设置中配置语音识别 API Key" }]);
    });

    it("live route: blocks in order, finish after the last, final sentences joined", async () => {
        const h = harness({ model: "qwen-audio-3.0-asr-flash-streaming", language: "en" });
        h.worker.control("press");
        await h.settle();
        expect(h.calls[0][0]).toBe("start_live_asr");
        expect(h.calls[0][1].languageContext).toMatch(/^The audio is mainly English/);
        h.block()!([1, 2]);
        h.block()!([3, 4]);
        h.worker.control("release");
        await h.settle();
        await h.settle();
        const names = h.calls.map(([c]) => c);
        expect(names).toEqual(["start_live_asr", "send_live_asr_audio", "send_live_asr_audio", "finish_live_asr"]);
        h.worker.liveEvent({ session_id: "s1", kind: "result", text: "Hello ", sentence_end: true });
        h.worker.liveEvent({ session_id: "other", kind: "result", text: "ignored", sentence_end: true });
        h.worker.liveEvent({ session_id: "s1", kind: "result", text: "world", sentence_end: true });
        h.worker.liveEvent({ session_id: "s1", kind: "finished" });
        await h.settle();
        await h.settle();
        expect(h.calls.find(([c]) => c === "send_text_to_focused_window")?.[1]).toEqual({ text: "Hello world" });
    });

    it("a failed delivery names the focus change", async () => {
        const h = harness({});
        const invoke = (h.worker as unknown as { deps: VoiceWorkerDeps }).deps.invoke;
        (h.worker as unknown as { deps: VoiceWorkerDeps }).deps.invoke = async <T,>(command: string, args: Record<string, unknown>) => {
            if (command === "send_text_to_focused_window") throw "settings.voice.inputFocusChanged";
            return invoke<T>(command, args);
        };
        h.worker.control("press");
        await h.settle();
        h.worker.control("release");
        await h.settle();
        await h.settle();
        expect(h.events).toContainEqual(["voice-worker-error", { code: "system_input_failed", message: "t:settings.voice.inputFocusChanged" }]);
    });
});

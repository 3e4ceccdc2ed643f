// The worker's microphone: a 16 kHz audio graph with an analyser for the level and a processor of
// 4,096-sample blocks, which feed a live session (as 16-bit PCM) and keep the whole recording for
// the one-clip routes.
import { pcm16Bytes } from "./voiceRecognition";
import type { Recording } from "./voiceWorker";

type AudioContextCtor = typeof AudioContext;

export function canRecordHere(): boolean {
    const ctor = (globalThis as { AudioContext?: AudioContextCtor }).AudioContext;
    return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function" && ctor !== undefined;
}

export async function openBrowserMicrophone(onBlock: ((pcm: number[]) => void) | null): Promise<Recording> {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    const context = new AudioContext({ sampleRate: 16000 });
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    source.connect(analyser);
    const processor = context.createScriptProcessor(4096, 1, 1);
    const silent = context.createGain();
    silent.gain.value = 0;
    source.connect(processor);
    processor.connect(silent);
    silent.connect(context.destination);
    const blocks: Float32Array[] = [];
    let open = true;
    processor.onaudioprocess = (event) => {
        if (!open) return;
        const block = new Float32Array(event.inputBuffer.getChannelData(0));
        blocks.push(block);
        onBlock?.(pcm16Bytes(block));
    };
    const bins = new Uint8Array(analyser.frequencyBinCount);
    const release = () => {
        open = false;
        processor.onaudioprocess = null;
        for (const track of stream.getTracks()) track.stop();
        void context.close().catch(() => undefined);
    };
    return {
        level: () => {
            analyser.getByteFrequencyData(bins);
            let sum = 0;
            for (const b of bins) sum += b;
            return bins.length === 0 ? 0 : sum / bins.length / 255;
        },
        discard: release,
        stop: async () => {
            release();
            const length = blocks.reduce((n, b) => n + b.length, 0);
            const all = new Float32Array(length);
            let at = 0;
            for (const b of blocks) {
                all.set(b, at);
                at += b.length;
            }
            return all;
        },
    };
}

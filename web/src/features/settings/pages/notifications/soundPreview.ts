// The preview of a notification sound: a short tone made in the page (there are no sound files).
// Each sound name has its own pitch and shape; a preview lasts well under the 2.2 s a sound may take.
import type { SoundName } from "../../settingsTypes";

interface Tone {
    notes: number[]; // frequencies in Hz, played one after another
    step: number; // seconds per note
    wave: OscillatorType;
}

const TONES: Record<SoundName, Tone> = {
    resolve: { notes: [660, 880], step: 0.14, wave: "sine" },
    query: { notes: [880, 660], step: 0.14, wave: "sine" },
    fault: { notes: [330, 220], step: 0.18, wave: "square" },
    default: { notes: [740], step: 0.25, wave: "sine" },
    waiting: { notes: [523, 523], step: 0.16, wave: "triangle" },
    alert: { notes: [988, 740, 988], step: 0.1, wave: "square" },
    chime: { notes: [1047, 1319, 1568], step: 0.12, wave: "sine" },
    bell: { notes: [1175], step: 0.6, wave: "sine" },
    glass: { notes: [1568, 2093], step: 0.1, wave: "sine" },
    bloom: { notes: [392, 494, 587], step: 0.15, wave: "triangle" },
    pebble: { notes: [1319], step: 0.08, wave: "sine" },
    pulse: { notes: [440, 440, 440], step: 0.08, wave: "square" },
    signal: { notes: [784, 1047], step: 0.12, wave: "sawtooth" },
    slate: { notes: [294, 392], step: 0.16, wave: "triangle" },
    aurora: { notes: [523, 659, 784, 1047], step: 0.14, wave: "sine" },
    hush: { notes: [349], step: 0.4, wave: "sine" },
};

let context: AudioContext | null = null;

/** Plays the sound once; quietly does nothing where the page has no audio. */
export function previewSound(name: SoundName): void {
    const tone = TONES[name];
    if (!tone || typeof AudioContext === "undefined") return;
    try {
        context ??= new AudioContext();
        const start = context.currentTime;
        tone.notes.forEach((frequency, index) => {
            const oscillator = context!.createOscillator();
            const gain = context!.createGain();
            const at = start + index * tone.step;
            oscillator.type = tone.wave;
            oscillator.frequency.value = frequency;
            gain.gain.setValueAtTime(0.0001, at);
            gain.gain.exponentialRampToValueAtTime(0.2, at + 0.01);
            gain.gain.exponentialRampToValueAtTime(0.0001, at + tone.step);
            oscillator.connect(gain).connect(context!.destination);
            oscillator.start(at);
            oscillator.stop(at + tone.step);
        });
    } catch {
        // No audio output: a preview is not worth an error.
    }
}

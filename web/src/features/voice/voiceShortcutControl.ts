// The main window's side of voice input: it registers the stored voice shortcut as the global one,
// follows whether that worked, and otherwise drives the worker from its own key presses.
//
// Invariants: the in-window shortcut sends nothing while the global shortcut is registered (the
// global one drives the worker then); a held key sends one "press" and, when let go, one
// "release"; Escape cancels only while the worker is busy.
import { keyCombinationOfEvent, parseKeyText, toGlobalAccelerator, type KeyCombination } from "../../shortcuts/shortcutKeys";
import type { VoiceControlAction, VoicePhase } from "./voiceRecognition";

export const VOICE_WORKER_CONTROL = "voice-worker-control";
export const VOICE_SHORTCUT_STATE = "voice-global-shortcut-state";
export const VOICE_WORKER_PHASE = "voice-worker-phase";
export const VOICE_SHORTCUT_WARNING_KEY = "voice-shortcut-register-failed";

export interface VoiceShortcutDeps {
    configure(accelerator: string | null, enabled: boolean): Promise<unknown>;
    control(action: VoiceControlAction): void;
    warn(message: string, key: string): void;
}

type KeyEventLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "repeat">;

function sameCombination(a: KeyCombination, b: KeyCombination): boolean {
    return a.key === b.key && a.ctrl === b.ctrl && a.meta === b.meta && a.alt === b.alt && a.shift === b.shift;
}

export class VoiceShortcutControl {
    private registered = false;
    private phase: VoicePhase = "idle";
    private shortcut: KeyCombination | null = null;
    private held = false;
    private generation = 0;

    constructor(private readonly deps: VoiceShortcutDeps) {}

    get globalRegistered(): boolean {
        return this.registered;
    }

    /** Registers `voiceShortcut` (text form, "" for none) as the global shortcut. */
    async apply(voiceShortcut: string): Promise<void> {
        const generation = ++this.generation;
        this.shortcut = voiceShortcut.trim() === "" ? null : parseKeyText(voiceShortcut);
        this.held = false;
        const accelerator = toGlobalAccelerator(voiceShortcut);
        try {
            const answer = await this.deps.configure(accelerator, voiceShortcut.trim() !== "" && accelerator !== null);
            if (generation === this.generation) this.registered = answer === true;
        } catch (error) {
            if (generation !== this.generation) return;
            this.registered = false;
            if (voiceShortcut.trim() !== "")
                this.deps.warn(`语音快捷键 ${voiceShortcut} 注册失败，已回退为窗口内快捷键`, VOICE_SHORTCUT_WARNING_KEY);
            else console.warn("voice shortcut configuration failed:", error);
        }
    }

    /** From "voice-global-shortcut-state" (or the start-up question). */
    setRegistered(registered: boolean): void {
        this.registered = registered;
    }

    setPhase(phase: VoicePhase): void {
        this.phase = phase;
    }

    /** True when the key was taken for voice input. */
    keyDown(event: KeyEventLike): boolean {
        if (event.key === "Escape" && this.phase !== "idle") {
            this.deps.control("cancel");
            return true;
        }
        if (this.registered || this.shortcut === null) return false;
        const combination = keyCombinationOfEvent(event);
        if (combination === null || !sameCombination(combination, this.shortcut)) return false;
        if (!event.repeat && !this.held) {
            this.held = true;
            this.deps.control("press");
        }
        return true;
    }

    keyUp(event: Pick<KeyboardEvent, "key" | "code">): boolean {
        if (!this.held || this.shortcut === null) return false;
        // A browser's KeyboardEvent keeps `key` and `code` as accessors of its prototype: read them,
        // never spread the event.
        const combination = keyCombinationOfEvent({ key: event.key, code: event.code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false });
        if (combination === null || combination.key !== this.shortcut.key) return false;
        this.held = false;
        this.deps.control("release");
        return true;
    }
}

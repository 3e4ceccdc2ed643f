// While an input method composes text, output written into the emulator would move the cursor
// under the composition window and break it. The guard holds output during a composition, at most
// 256 KiB or 2 s, and releases it when the composition ends.
import { HeldOutput, type OutputWrite } from "./outputStage";

export const COMPOSITION_HOLD_CHARS = 256 * 1024;
export const COMPOSITION_HOLD_MS = 2000;

export class CompositionGuard {
    private readonly held = new HeldOutput();
    private composing = false;
    /** This composition already held as long or as much as it may: output passes until it ends. */
    private gaveUp = false;
    private timer: ReturnType<typeof setTimeout> | null = null;

    constructor(private readonly next: OutputWrite) {}

    get isHolding(): boolean {
        return !this.held.isEmpty;
    }

    write(data: string, parsed: () => void): void {
        if (!this.composing || this.gaveUp) {
            this.release();
            this.next(data, parsed);
            return;
        }
        this.held.add(data, parsed);
        if (this.timer === null) this.timer = setTimeout(() => this.giveUp(), COMPOSITION_HOLD_MS);
        if (this.held.length >= COMPOSITION_HOLD_CHARS) this.giveUp();
    }

    compositionStart(): void {
        this.composing = true;
        this.gaveUp = false;
    }

    compositionEnd(): void {
        this.composing = false;
        this.gaveUp = false;
        this.release();
    }

    /** Hands on what is held now (the process ended, or the view flushes for another reason). */
    flush(): void {
        this.release();
    }

    dispose(): void {
        this.clearTimer();
        this.held.settle();
    }

    private giveUp(): void {
        this.gaveUp = true;
        this.release();
    }

    private release(): void {
        this.clearTimer();
        if (this.held.isEmpty) return;
        const { data, parsed } = this.held.take();
        this.next(data, parsed);
    }

    private clearTimer(): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }
}

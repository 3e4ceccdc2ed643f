// The stages terminal output passes on its way to the emulator. Each stage takes text with a
// completion that must run once the emulator has parsed that text (the delivery is acknowledged
// then); a stage that holds text keeps its completions and hands them on with the text.

/** Hands `data` on; `parsed` runs once the emulator has parsed it. */
export type OutputWrite = (data: string, parsed: () => void) => void;

export const noop = (): void => {};

/** Text held by a stage with the completions of the writes it came from. */
export class HeldOutput {
    private entries: Array<{ data: string; parsed: () => void }> = [];
    private chars = 0;

    get length(): number {
        return this.chars;
    }

    get isEmpty(): boolean {
        return this.entries.length === 0;
    }

    add(data: string, parsed: () => void): void {
        this.entries.push({ data, parsed });
        this.chars += data.length;
    }

    /** Takes what is held, in order, as the joined text and one completion that runs all of theirs:
     * everything, or the oldest writes up to `maxChars` (at least one). */
    take(maxChars = Number.POSITIVE_INFINITY): { data: string; parsed: () => void } {
        let count = 0;
        let chars = 0;
        while (count < this.entries.length && (count === 0 || chars + this.entries[count]!.data.length <= maxChars)) {
            chars += this.entries[count]!.data.length;
            count += 1;
        }
        const taken = count === this.entries.length ? this.entries : this.entries.slice(0, count);
        this.entries = count === this.entries.length ? [] : this.entries.slice(count);
        this.chars -= chars;
        const data = taken.length === 1 ? taken[0]!.data : taken.map((entry) => entry.data).join("");
        const completions = taken.map((entry) => entry.parsed);
        return { data, parsed: () => runAll(completions) };
    }

    /** Forgets the text and runs the completions (the view goes away: nothing will parse it). */
    settle(): void {
        const completions = this.entries.map((entry) => entry.parsed);
        this.entries = [];
        this.chars = 0;
        runAll(completions);
    }
}

function runAll(completions: Array<() => void>): void {
    for (const completion of completions) {
        try {
            completion();
        } catch (error) {
            console.error("PTY output consumer failed:", error);
        }
    }
}

/** Holds output while closed (the saved screen is being restored) and hands it on in order when
 * opened. */
export class OutputGate {
    private readonly held = new HeldOutput();
    private closed: boolean;

    constructor(private readonly next: OutputWrite, options: { closed?: boolean } = {}) {
        this.closed = options.closed ?? false;
    }

    get isClosed(): boolean {
        return this.closed;
    }

    write(data: string, parsed: () => void): void {
        if (this.closed) this.held.add(data, parsed);
        else this.next(data, parsed);
    }

    close(): void {
        this.closed = true;
    }

    open(): void {
        this.closed = false;
        if (this.held.isEmpty) return;
        const { data, parsed } = this.held.take();
        this.next(data, parsed);
    }

    dispose(): void {
        this.held.settle();
    }
}

// Brings the application's grid of a session to the size the view measures. The view's size and
// the process's size can race (a resize during a read, a process restarted meanwhile), so a pass
// reads the application's size between two measurements and only stops once both agree twice in a
// row for the same process instance.
import type { PtyGridSize } from "./commands";

export const FIRST_PASS_DELAY_MS = 100;
export const RETRY_DELAYS_MS = [32, 64, 128, 256, 512];
export const NOT_CONVERGED = "PTY grid did not converge after size reconciliation";

export interface GridMeasure {
    rows: number;
    cols: number;
}

export interface ResizeReconcilerOptions {
    /** The emulator's grid after fitting, or null while the view is hidden. */
    measure(): GridMeasure | null;
    /** Only active sessions that are not starting are reconciled. */
    isActive(): boolean;
    getSize(): Promise<PtyGridSize | null>;
    resize(rows: number, cols: number, expectedInstanceId: number | null): Promise<unknown>;
    logger: Pick<Console, "warn">;
}

export class ResizeReconciler {
    private timer: ReturnType<typeof setTimeout> | null = null;
    private running = false;
    private again = false;
    private retries = 0;
    private matchedInstance: number | null = null;
    private disposed = false;
    /** Set when a request met a hidden view; the next `visible()` asks again. */
    private waitingForVisibility = false;

    constructor(private readonly options: ResizeReconcilerOptions) {}

    /** Asks for a reconciliation (after a change of size, visibility, focus or layout). */
    request(): void {
        if (this.disposed) return;
        this.retries = 0;
        this.matchedInstance = null;
        if (this.running) {
            this.again = true;
            return;
        }
        this.schedule(FIRST_PASS_DELAY_MS);
    }

    /** The view became visible again. */
    visible(): void {
        if (this.waitingForVisibility) {
            this.waitingForVisibility = false;
            this.request();
        }
    }

    dispose(): void {
        this.disposed = true;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }

    private schedule(delay: number): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = setTimeout(() => {
            this.timer = null;
            void this.pass();
        }, delay);
    }

    private async pass(): Promise<void> {
        if (this.disposed) return;
        this.running = true;
        let outcome: "done" | "retry" | "skip";
        try {
            outcome = await this.runPass();
        } catch (error) {
            this.options.logger.warn("PTY size reconciliation failed:", error);
            outcome = "retry";
        }
        this.running = false;
        if (this.disposed) return;
        if (this.again) {
            this.again = false;
            this.schedule(FIRST_PASS_DELAY_MS);
            return;
        }
        if (outcome !== "retry") return;
        if (this.retries >= RETRY_DELAYS_MS.length) {
            this.options.logger.warn(NOT_CONVERGED);
            return;
        }
        this.schedule(RETRY_DELAYS_MS[this.retries++]!);
    }

    private async runPass(): Promise<"done" | "retry" | "skip"> {
        for (;;) {
            if (!this.options.isActive()) return "skip";
            const before = this.options.measure();
            if (before === null) {
                this.waitingForVisibility = true;
                return "skip";
            }
            const size = await this.options.getSize();
            if (this.disposed) return "skip";
            const after = this.options.measure();
            if (after === null) {
                this.waitingForVisibility = true;
                return "skip";
            }
            // The view changed while the size was read: measure again from the start.
            if (after.rows !== before.rows || after.cols !== before.cols) continue;
            if (size === null) return "skip";
            if (size.rows === after.rows && size.cols === after.cols) {
                if (this.matchedInstance === size.instanceId) return "done";
                this.matchedInstance = size.instanceId;
                return "retry";
            }
            this.matchedInstance = null;
            await this.options.resize(after.rows, after.cols, size.instanceId);
            return "retry";
        }
    }
}

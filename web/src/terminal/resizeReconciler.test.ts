import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NOT_CONVERGED, ResizeReconciler, type GridMeasure } from "./resizeReconciler";

function setup(initial: { view: GridMeasure | null; app: { rows: number; cols: number; instanceId: number } | null; obedient?: boolean }) {
    const state = { view: initial.view, app: initial.app, active: true, onRead: null as (() => void) | null };
    const resizes: Array<[number, number, number | null]> = [];
    const logger = { warn: vi.fn() };
    const reconciler = new ResizeReconciler({
        measure: () => (state.view === null ? null : { ...state.view }),
        isActive: () => state.active,
        getSize: async () => {
            state.onRead?.();
            state.onRead = null;
            return state.app === null ? null : { ...state.app };
        },
        resize: async (rows, cols, instance) => {
            resizes.push([rows, cols, instance]);
            if (initial.obedient !== false && state.app !== null) state.app = { ...state.app, rows, cols };
        },
        logger,
    });
    return { state, resizes, logger, reconciler };
}

describe("ResizeReconciler", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("resizes to the measured grid and stops once the size matched twice", async () => {
        const { resizes, reconciler, logger } = setup({ view: { rows: 30, cols: 100 }, app: { rows: 24, cols: 80, instanceId: 3 } });
        reconciler.request();
        await vi.advanceTimersByTimeAsync(99);
        expect(resizes).toEqual([]);
        await vi.advanceTimersByTimeAsync(2000);
        expect(resizes).toEqual([[30, 100, 3]]);
        expect(logger.warn).not.toHaveBeenCalled();
    });

    it("restarts the pass when the view changes during the size read", async () => {
        const { state, resizes, reconciler } = setup({ view: { rows: 30, cols: 100 }, app: { rows: 24, cols: 80, instanceId: 1 } });
        state.onRead = () => {
            state.view = { rows: 40, cols: 120 };
        };
        reconciler.request();
        await vi.advanceTimersByTimeAsync(2000);
        expect(resizes).toEqual([[40, 120, 1]]);
    });

    it("gives up after five retries when the size never matches", async () => {
        const { resizes, reconciler, logger } = setup({ view: { rows: 30, cols: 100 }, app: { rows: 24, cols: 80, instanceId: 1 }, obedient: false });
        reconciler.request();
        await vi.advanceTimersByTimeAsync(5000);
        expect(resizes).toHaveLength(6);
        expect(logger.warn).toHaveBeenCalledWith(NOT_CONVERGED);
    });

    it("skips a hidden view and asks again when it becomes visible", async () => {
        const { state, resizes, reconciler } = setup({ view: null, app: { rows: 24, cols: 80, instanceId: 1 } });
        reconciler.request();
        await vi.advanceTimersByTimeAsync(2000);
        expect(resizes).toEqual([]);
        state.view = { rows: 10, cols: 40 };
        reconciler.visible();
        await vi.advanceTimersByTimeAsync(2000);
        expect(resizes).toEqual([[10, 40, 1]]);
    });

    it("leaves inactive sessions alone", async () => {
        const { state, resizes, reconciler } = setup({ view: { rows: 30, cols: 100 }, app: { rows: 24, cols: 80, instanceId: 1 } });
        state.active = false;
        reconciler.request();
        await vi.advanceTimersByTimeAsync(2000);
        expect(resizes).toEqual([]);
    });
});

import { describe, expect, it, vi } from "vitest";
import { applyResult, applyTransportFailure, chipWindows, dataAge, EMPTY_VIEW, formatPlanType, nextPollDelay, quotaWindowsOf, usageViewKey } from "./usageView";
import { UsageViewStore, type UsageViewDeps } from "./usageViewStore";

describe("usage view rules", () => {
    it("keeps a newer value and clears errors on any result", () => {
        const newer = applyResult(EMPTY_VIEW, { status: "ok", checkedAt: 200 });
        const failed = applyTransportFailure(newer, "boom", 0);
        const older = applyResult(failed, { status: "ok", checkedAt: 100 });
        expect(older.value?.checkedAt).toBe(200);
        expect(older.error).toBeNull();
        expect(older.transportFailures).toBe(0);
        expect(applyResult(newer, { status: "error", checkedAt: 300 }).value?.status).toBe("error");
    });

    it("backs off transport failures and bounds the snapshot's retry time", () => {
        let view = EMPTY_VIEW;
        const waits: number[] = [];
        for (let i = 0; i < 6; i += 1) {
            view = applyTransportFailure(view, "down", 1000);
            waits.push(nextPollDelay(view, 1000) / 1000);
        }
        expect(waits).toEqual([180, 360, 720, 1440, 1800, 1800]);
        const cases: Array<[number | null, number]> = [
            [500, 1000],
            [600_000, 180_000],
            [30_000, 30_000],
            [null, 180_000],
        ];
        for (const [ahead, wait] of cases) {
            const v = applyResult(EMPTY_VIEW, { status: "ok", checkedAt: 1, nextRetryAt: ahead === null ? null : 10_000 + ahead });
            expect(nextPollDelay(v, 10_000)).toBe(wait);
        }
    });

    it("names windows and plans as the chip shows them", () => {
        const windows = quotaWindowsOf({
            quotaWindows: [
                { id: "a", usedPercent: 12.4, windowMinutes: 300 },
                { id: "b", usedPercent: 150, windowMinutes: 10080, bucketName: "Spark" },
                { id: "c", usedPercent: -3, windowMinutes: 2880 },
                { id: "d", usedPercent: 50, windowMinutes: 0, label: "monthlySpend" },
                { id: "e", usedPercent: 50, label: "custom" },
                { id: "f", usedPercent: null },
            ],
        });
        expect(windows.map((w) => [w.label, w.bucketName, w.remainingPercent])).toEqual([
            [{ key: "hours", options: { count: 5 } }, null, 88],
            [{ key: "weekly" }, "Spark", 0],
            [{ key: "days", options: { count: 2 } }, null, 100],
            [{ key: "monthlySpend" }, null, 50],
            [{ text: "custom" }, null, 50],
        ]);
        expect(quotaWindowsOf({ quotaWindows: [], session: { usedPercent: 10, windowMinutes: 300, resetsAt: 5 } })[0].resetsAt).toBe(5);
        expect(chipWindows("antigravity", { windows: [{ id: "g", scope: "Gemini", window: "session", remainingPercent: 40 }] })[0].remainingPercent).toBe(40);
        expect(formatPlanType("chatgpt_plus-team")).toBe("ChatGPT Plus Team");
        expect(dataAge(0, 59_000).key).toBe("updatedNow");
        expect(dataAge(0, 3_599_000)).toEqual({ key: "updatedMinutes", options: { count: 59 } });
        expect(dataAge(0, 7_200_000)).toEqual({ key: "updatedHours", options: { count: 2 } });
        expect(usageViewKey("claude", "s1")).toBe("claude:s1");
        expect(usageViewKey("pi", "s1")).toBeNull();
    });
});

function harness(visible = true) {
    let now = 1_000_000;
    const timers: Array<{ fn: () => void; at: number; id: number }> = [];
    let nextId = 1;
    const handlers = new Map<string, (event: { payload: unknown }) => void>();
    const deps: UsageViewDeps & { invoke: ReturnType<typeof vi.fn> } = {
        invoke: vi.fn(async () => ({ status: "ok", checkedAt: now, nextRetryAt: now + 60_000, session: { usedPercent: 25, windowMinutes: 300 } })),
        listen: async (event, handler) => {
            handlers.set(event, handler);
            return () => handlers.delete(event);
        },
        now: () => now,
        setTimer: (fn, ms) => {
            const id = nextId++;
            timers.push({ fn, at: now + ms, id });
            return id;
        },
        clearTimer: (id) => {
            const i = timers.findIndex((t) => t.id === id);
            if (i >= 0) timers.splice(i, 1);
        },
        visible: () => visible,
    };
    const store = new UsageViewStore(deps);
    const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
    return {
        store,
        deps,
        handlers,
        flush,
        timers,
        setVisible: (v: boolean) => (visible = v),
        advance: async (ms: number) => {
            now += ms;
            for (const t of timers.filter((t) => t.at <= now)) {
                deps.clearTimer(t.id);
                t.fn();
            }
            await flush();
        },
    };
}

describe("UsageViewStore", () => {
    it("polls the active view on its schedule and nothing while hidden", async () => {
        const h = harness(false);
        h.store.start();
        h.store.setActive("codex");
        await h.flush();
        expect(h.deps.invoke).not.toHaveBeenCalled();
        expect(h.timers).toHaveLength(0);

        h.setVisible(true);
        h.store.wake();
        await h.flush();
        expect(h.deps.invoke).toHaveBeenCalledWith("get_codex_rate_limits", { forceRefresh: false });
        expect(h.store.view("codex").value?.status).toBe("ok");
        await h.advance(59_000);
        expect(h.deps.invoke).toHaveBeenCalledTimes(1);
        await h.advance(1_000);
        expect(h.deps.invoke).toHaveBeenCalledTimes(2);

        h.store.refresh();
        await h.flush();
        expect(h.deps.invoke).toHaveBeenLastCalledWith("get_codex_rate_limits", { forceRefresh: true });

        h.store.setActive(null);
        expect(h.timers).toHaveLength(0);
    });

    it("backs off failed requests and lets a manual refresh through", async () => {
        const h = harness();
        h.deps.invoke.mockRejectedValue("Codex rate-limit task failed: x");
        h.store.setActive("codex");
        await h.flush();
        for (let i = 0; i < 4; i += 1) await h.advance(h.timers[0].at - h.deps.now());
        expect(h.store.view("codex").transportFailures).toBe(5);
        expect(h.timers[0].at - h.deps.now()).toBe(1_800_000);
        h.store.refresh();
        await h.flush();
        expect(h.deps.invoke).toHaveBeenCalledTimes(6);
    });

    it("takes a Claude event only for the view of its session", async () => {
        const h = harness();
        h.store.start();
        await h.flush();
        h.deps.invoke.mockResolvedValue({ status: "ok", checkedAt: 1, session: { usedPercent: 10 } });
        h.store.setActive("claude:mine");
        await h.flush();
        expect(h.deps.invoke).toHaveBeenCalledWith("get_claude_rate_limits", { forceRefresh: false, sessionId: "mine" });
        h.handlers.get("claude-rate-limits-update")?.({ payload: { sessionId: "other", status: "ok", checkedAt: 5, session: { usedPercent: 90 } } });
        expect(h.store.view("claude:mine").value?.checkedAt).toBe(1);
        h.handlers.get("claude-rate-limits-update")?.({ payload: { sessionId: "mine", status: "ok", checkedAt: 6, session: { usedPercent: 70 } } });
        expect(h.store.view("claude:mine").value?.checkedAt).toBe(6);
    });
});

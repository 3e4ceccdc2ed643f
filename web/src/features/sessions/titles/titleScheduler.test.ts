import { describe, expect, it } from "vitest";
import { MemorySessionStore, titleGeneration } from "../../../testing/sessionFixtures";
import type { SessionTitleGeneration, WorkspaceSession } from "../sessionTypes";
import { TitleScheduler, type SchedulerTimers } from "./titleScheduler";

/** Timers that run only when the test moves the clock. */
class FakeClock implements SchedulerTimers {
    now = 1_000_000;
    private timers = new Map<number, { at: number; callback: () => void }>();
    private ids = 0;
    setTimeout(callback: () => void, ms: number) {
        const id = ++this.ids;
        this.timers.set(id, { at: this.now + ms, callback });
        return id;
    }
    clearTimeout(handle: unknown) {
        this.timers.delete(handle as number);
    }
    get armed(): number[] {
        return [...this.timers.values()].map((timer) => timer.at - this.now).sort((a, b) => a - b);
    }
    advance(ms: number) {
        const end = this.now + ms;
        for (;;) {
            const next = [...this.timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
            if (next === undefined || next[1].at > end) break;
            this.timers.delete(next[0]);
            this.now = next[1].at;
            next[1].callback();
        }
        this.now = end;
    }
}

/** A promise the test settles. */
function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<T>((ok, fail) => {
        resolve = ok;
        reject = fail;
    });
    return { promise, resolve, reject };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const pending = (patch: Partial<SessionTitleGeneration> = {}) => titleGeneration({ prompt: "fix the login", ...patch });

function harness(sessions: Array<Partial<WorkspaceSession> & { id: string }>) {
    const store = new MemorySessionStore();
    const clock = new FakeClock();
    for (const patch of sessions) {
        store.add({ path: "/p", name: "Claude Code", createdAt: 1, agentId: "claude", isActive: true, status: "waiting", statusRevision: 1, titleSource: "auto", ...patch });
    }
    const generations: Array<{ prompt: string; path: string; answer: ReturnType<typeof deferred<unknown>> }> = [];
    const reads: Array<{ ids: string[]; answer: ReturnType<typeof deferred<unknown>> }> = [];
    const warnings: unknown[][] = [];
    let requests = 0;
    const scheduler = new TitleScheduler({
        store,
        projectPath: () => "/p",
        generate: (prompt, path) => {
            const answer = deferred<unknown>();
            generations.push({ prompt, path, answer });
            return answer.promise;
        },
        readCodexTitles: (ids) => {
            const answer = deferred<unknown>();
            reads.push({ ids, answer });
            return answer.promise;
        },
        now: () => clock.now,
        timers: clock,
        newRequestId: () => `r${++requests}`,
        logger: { warn: (...args: unknown[]) => void warnings.push(args) },
    });
    const generation = (id: string) => store.get(id)!.titleGeneration;
    return { store, clock, scheduler, generations, reads, warnings, generation };
}

describe("title generation", () => {
    it("runs one generation at a time and names the session with the cleaned answer", async () => {
        const h = harness([
            { id: "a", createdAt: 1, titleGeneration: pending({ prompt: "first" }), temporaryTitle: "temp" },
            { id: "b", createdAt: 2, titleGeneration: pending({ prompt: "second" }) },
            { id: "other", path: "/elsewhere", titleGeneration: pending() },
        ]);
        h.scheduler.start();
        expect(h.generations.map((g) => [g.prompt, g.path])).toEqual([["first", "/p"]]);
        expect(h.generation("a")).toMatchObject({ status: "generating", attempts: 1, requestId: "r1" });
        h.generations[0]!.answer.resolve("标题：\x1b[1m修复登录\x1b[0m\n说明");
        await flush();
        expect(h.store.get("a")).toMatchObject({ generatedTitle: "修复登录", name: "修复登录", titleSource: "auto" });
        expect(h.generation("a")).toMatchObject({ status: "succeeded", error: null });
        expect(h.generations.map((g) => g.prompt)).toEqual(["first", "second"]);
        // another project's sessions are its window's work
        expect(h.generation("other")!.status).toBe("pending");
    });

    it("fails, retries after 20 s and 60 s, then stops until the user retries", async () => {
        const h = harness([{ id: "a", titleGeneration: pending(), temporaryTitle: "temp" }]);
        h.scheduler.start();
        const steps: Array<[string, number | null]> = [];
        for (let attempt = 0; attempt < 3; attempt++) {
            h.generations[attempt]!.answer.reject(attempt === 1 ? "title-generation-busy" : "Claude 标题提炼超时");
            await flush();
            const state = h.generation("a")!;
            steps.push([state.status, state.nextRetryAt === null ? null : state.nextRetryAt - h.clock.now]);
            h.clock.advance(60_000);
        }
        expect(steps).toEqual([["failed", 20_000], ["failed", 60_000], ["failed", null]]);
        expect(h.generations).toHaveLength(3);
        expect(h.generation("a")).toMatchObject({ attempts: 3, error: "Claude 标题提炼超时" });
        // the temporary title stays
        expect(h.store.get("a")!.name).toBe("Claude Code");
        h.clock.advance(10 * 60_000);
        expect(h.generations).toHaveLength(3);
        expect(h.scheduler.retry("a")).toBe(true);
        expect(h.generations).toHaveLength(4);
        expect(h.generation("a")).toMatchObject({ status: "generating", attempts: 1, prompt: "fix the login" });
    });

    it("counts an answer that cleans to nothing as the error invalid-title", async () => {
        const h = harness([{ id: "a", titleGeneration: pending() }]);
        h.scheduler.start();
        h.generations[0]!.answer.resolve("会话标题生成请求");
        await flush();
        expect(h.generation("a")).toMatchObject({ status: "failed", error: "invalid-title", nextRetryAt: h.clock.now + 20_000 });
    });

    it("waits for a pending generation's time and drops a superseded answer", async () => {
        const h = harness([{ id: "a", titleGeneration: pending({ notBefore: 1_000_000 + 5_000 }) }]);
        h.scheduler.start();
        expect(h.generations).toHaveLength(0);
        expect(h.clock.armed).toEqual([5_000]);
        h.clock.advance(5_000);
        expect(h.generations).toHaveLength(1);
        // the user renamed the session meanwhile
        h.store.update("a", { manualTitle: "mine", titleSource: "manual", name: "mine" });
        h.generations[0]!.answer.resolve("修复登录");
        await flush();
        expect(h.store.get("a")!.name).toBe("mine");
        expect(h.store.get("a")!.generatedTitle).toBeUndefined();
    });

    it("drops an answer whose request id no longer matches", async () => {
        const h = harness([{ id: "a", titleGeneration: pending() }]);
        h.scheduler.start();
        h.store.update("a", { titleGeneration: { ...h.generation("a")!, requestId: "someone-else" } });
        h.generations[0]!.answer.resolve("修复登录");
        await flush();
        expect(h.store.get("a")!.generatedTitle).toBeUndefined();
    });

    it("at start puts generating entries back to pending and defers Codex's by 60 s", () => {
        const h = harness([
            { id: "stuck", createdAt: 1, titleGeneration: pending({ status: "generating", attempts: 1, requestId: "old" }) },
            { id: "codex", createdAt: 2, agentId: "codex", titleGeneration: pending() },
            { id: "done", createdAt: 3, titleGeneration: pending({ status: "succeeded" }), generatedTitle: "gen" },
        ]);
        h.scheduler.start();
        expect(h.generations.map((g) => g.prompt)).toHaveLength(1);
        expect(h.generation("stuck")).toMatchObject({ status: "generating", attempts: 2, requestId: "r1" });
        expect(h.generation("codex")).toMatchObject({ status: "pending", notBefore: h.clock.now + 60_000 });
        expect(h.generation("done")!.status).toBe("succeeded");
    });

    it.each([
        ["archived", { archived: true }],
        ["manual", { manualTitle: "mine" }],
        ["named by Codex", { agentId: "codex", agentSessionId: "c1", nativeTitle: { sessionId: "c1", title: "n" } }],
    ])("leaves %s sessions alone", (_what, patch) => {
        const h = harness([{ id: "a", titleGeneration: pending(), ...patch }]);
        h.scheduler.start();
        expect(h.generations).toHaveLength(0);
    });
});

describe("Codex's own names", () => {
    const codex = (id: string, patch: Partial<WorkspaceSession> = {}) => ({ id, agentId: "codex", agentSessionId: `conv-${id}`, ...patch });

    it("reads new conversations at once, then every 20 s until a name is known", async () => {
        const h = harness([codex("a"), codex("b"), { id: "claude", agentSessionId: "x" }]);
        h.scheduler.start();
        expect(h.reads.map((r) => r.ids)).toEqual([["conv-a", "conv-b"]]);
        h.reads[0]!.answer.resolve({ "conv-a": "Refactor\x07 parser" });
        await flush();
        expect(h.store.get("a")).toMatchObject({ nativeTitle: { sessionId: "conv-a", title: "Refactor parser" }, name: "Refactor parser", titleSource: "auto" });
        h.clock.advance(20_000);
        expect(h.reads.map((r) => r.ids)).toEqual([["conv-a", "conv-b"], ["conv-b"]]);
    });

    it("with a name reads every 5 minutes while active, never when inactive; a new conversation is read at once", async () => {
        const h = harness([codex("a")]);
        h.scheduler.start();
        h.reads[0]!.answer.resolve({ "conv-a": "Named" });
        await flush();
        h.clock.advance(5 * 60_000 - 1);
        expect(h.reads).toHaveLength(1);
        h.clock.advance(1);
        expect(h.reads).toHaveLength(2);
        h.reads[1]!.answer.resolve({ "conv-a": "Named" });
        await flush();
        h.store.update("a", { isActive: false });
        h.scheduler.notify();
        h.clock.advance(60 * 60_000);
        expect(h.reads).toHaveLength(2);
        h.store.update("a", { agentSessionId: "conv-new" });
        h.scheduler.notify();
        expect(h.reads[2]!.ids).toEqual(["conv-new"]);
    });

    it("a name ends any generation, and a late generated answer is dropped", async () => {
        const h = harness([codex("a", { titleGeneration: pending({ notBefore: 0 }) })]);
        h.scheduler.start();
        // the Codex deferral holds the generation back; the read goes out
        expect(h.generations).toHaveLength(0);
        h.reads[0]!.answer.resolve({ "conv-a": "Codex name" });
        await flush();
        expect(h.store.get("a")).toMatchObject({ titleGeneration: null, name: "Codex name" });
        h.clock.advance(120_000);
        expect(h.generations).toHaveLength(0);
    });

    it("logs a failed read and tries again at the next due time", async () => {
        const h = harness([codex("a")]);
        h.scheduler.start();
        h.reads[0]!.answer.reject("disk error");
        await flush();
        expect(h.warnings).toEqual([["Failed to read Codex session titles:", "disk error"]]);
        h.clock.advance(20_000);
        expect(h.reads).toHaveLength(2);
    });
});

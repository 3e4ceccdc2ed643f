import { describe, expect, it } from "vitest";
import { INPUT_BATCH_MAX_CHARS, inputErrorTextKey, TerminalInputQueue } from "./inputQueue";

describe("TerminalInputQueue", () => {
    /** A queue whose writes finish when the test says; `log` records starts and ends. */
    function controlledQueue(fails: (data: string) => boolean = () => false) {
        const log: string[] = [];
        const errors: Array<[unknown, string]> = [];
        const pending: Array<() => void> = [];
        const queue = new TerminalInputQueue({
            send: (data) =>
                new Promise<void>((resolve, reject) => {
                    log.push(`start ${data}`);
                    pending.push(() => {
                        log.push(`end ${data}`);
                        if (fails(data)) reject("pty-input-queue-full");
                        else resolve();
                    });
                }),
            onError: (error, data) => void errors.push([error, data]),
        });
        const settle = async () => {
            pending.shift()!();
            await new Promise((resolve) => setTimeout(resolve, 0));
        };
        return { queue, log, errors, pending, settle };
    }

    it("writes in order, one write at a time, and keeps going after a failure", async () => {
        const { queue, log, errors, settle } = controlledQueue((data) => data === "bad");
        const a = queue.enqueue("a");
        // Nothing in flight: the first key goes out at once, not a task later.
        expect(log).toEqual(["start a"]);
        const bad = queue.enqueue("bad");
        await settle();
        const paste = queue.enqueue("paste\r");
        await settle();
        await settle();
        expect(await Promise.all([a, bad, paste])).toEqual([true, false, true]);
        expect(log).toEqual(["start a", "end a", "start bad", "end bad", "start paste\r", "end paste\r"]);
        expect(errors).toEqual([["pty-input-queue-full", "bad"]]);
    });

    it("sends what was typed while a write was in flight as one write, in order", async () => {
        const { queue, log, errors, settle } = controlledQueue((data) => data.includes("!"));
        const first = queue.enqueue("e");
        const typed = ["c", "h", "o", " ", "!"].map((key) => queue.enqueue(key));
        await settle();
        expect(log).toEqual(["start e", "end e", "start cho !"]);
        await settle();
        // The joined write failed: every key in it reports so, and the failure is told once.
        expect(await Promise.all([first, ...typed])).toEqual([true, false, false, false, false, false]);
        expect(errors).toEqual([["pty-input-queue-full", "cho !"]]);
    });

    it.each([
        ["a paste that would pass the batch limit", ["x", "y".repeat(INPUT_BATCH_MAX_CHARS)], ["x", "y".repeat(INPUT_BATCH_MAX_CHARS)]],
        ["a lone Escape", ["j", "\x1b", "k"], ["j", "\x1b", "k"]],
        ["keys after a lone Escape", ["\x1b", "[A"], ["\x1b", "[A"]],
        ["an escape sequence of one key", ["\x1b[A", "\x1b[B"], ["\x1b[A\x1b[B"]],
    ])("keeps %s apart from its neighbours", async (_name, keys, writes) => {
        const { queue, log, pending, settle } = controlledQueue();
        void queue.enqueue("busy");
        const results = keys.map((key) => queue.enqueue(key));
        while (pending.length > 0) await settle();
        expect(await Promise.all(results)).toEqual(keys.map(() => true));
        expect(log.filter((line) => line.startsWith("start ")).map((line) => line.slice(6))).toEqual(["busy", ...writes]);
    });

    it("drops waiting input once disposed and stays silent about the write in flight", async () => {
        const sent: string[] = [];
        const errors: unknown[] = [];
        let fail!: () => void;
        const queue = new TerminalInputQueue({
            send: (data) => {
                sent.push(data);
                return new Promise((_resolve, reject) => (fail = () => reject("pty-input-closed")));
            },
            onError: (error) => void errors.push(error),
        });
        const first = queue.enqueue("x");
        const second = queue.enqueue("y");
        await new Promise((resolve) => setTimeout(resolve, 0));
        queue.dispose();
        fail();
        expect(await Promise.all([first, second])).toEqual([false, false]);
        expect(sent).toEqual(["x"]);
        expect(errors).toEqual([]);
    });

    it.each([
        ["pty-input-closed", "terminal.inputClosed"],
        ["pty-input-too-large", "terminal.inputTooLarge"],
        ["pty-input-queue-full", "terminal.inputQueueFull"],
        ["pty-input-worker-failed", "terminal.inputFailed"],
        ["写入失败: broken pipe", null],
        [{ code: 1 }, null],
    ])("maps %j to %s", (error, key) => {
        expect(inputErrorTextKey(error)).toBe(key);
    });
});

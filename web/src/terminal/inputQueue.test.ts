import { describe, expect, it } from "vitest";
import { inputErrorTextKey, TerminalInputQueue } from "./inputQueue";

describe("TerminalInputQueue", () => {
    it("writes one item at a time in order and keeps going after a failure", async () => {
        const log: string[] = [];
        const errors: unknown[] = [];
        const pending: Array<() => void> = [];
        const queue = new TerminalInputQueue({
            send: (data) =>
                new Promise<void>((resolve, reject) => {
                    log.push(`start ${data}`);
                    pending.push(() => {
                        log.push(`end ${data}`);
                        if (data === "bad") reject("pty-input-queue-full");
                        else resolve();
                    });
                }),
            onError: (error) => void errors.push(error),
        });
        const results = [queue.enqueue("a"), queue.enqueue("bad"), queue.enqueue("paste\r")];
        for (let i = 0; i < 3; i += 1) {
            await new Promise((resolve) => setTimeout(resolve, 0));
            expect(pending.length).toBe(i + 1);
            pending[i]!();
        }
        expect(await Promise.all(results)).toEqual([true, false, true]);
        expect(log).toEqual(["start a", "end a", "start bad", "end bad", "start paste\r", "end paste\r"]);
        expect(errors).toEqual(["pty-input-queue-full"]);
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

import { afterEach, describe, expect, it, vi } from "vitest";
import { OwnedListeners } from "./ownedListeners";

afterEach(() => vi.restoreAllMocks());

describe("OwnedListeners", () => {
    it("removes every listener on dispose, and one registered after it at once", async () => {
        const removed: string[] = [];
        let finishLate: (() => void) | null = null;
        const listeners = new OwnedListeners((event) => {
            const remove = () => void removed.push(event);
            if (event !== "late") return Promise.resolve(remove);
            return new Promise((resolve) => (finishLate = () => resolve(remove)));
        });
        await listeners.listen("early", () => undefined);
        const late = listeners.listen("late", () => undefined);
        listeners.add(() => void removed.push("added"));
        expect(removed).toEqual([]);

        listeners.dispose();
        expect(listeners.disposed).toBe(true);
        expect(removed).toEqual(["early", "added"]);
        finishLate!();
        await late;
        listeners.add(() => void removed.push("after"));
        expect(removed).toEqual(["early", "added", "late", "after"]);
        // A second dispose has nothing left to remove.
        listeners.dispose();
        expect(removed).toHaveLength(4);
    });

    it("logs a registration that fails and keeps the others", async () => {
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        const removed: string[] = [];
        const listeners = new OwnedListeners(async (event) => {
            if (event === "broken") throw new Error("no bus");
            return () => void removed.push(event);
        });
        await expect(listeners.listen("broken", () => undefined)).resolves.toBeUndefined();
        await listeners.listen("fine", () => undefined);
        expect(warn).toHaveBeenCalledWith("Could not listen to broken:", expect.any(Error));
        listeners.dispose();
        expect(removed).toEqual(["fine"]);
    });
});

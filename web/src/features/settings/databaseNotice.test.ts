import { describe, expect, it, vi } from "vitest";
import { DATABASE_NOTICE_TOAST_KEY, showDatabaseNotice, type DatabaseNotice } from "./databaseNotice";

const t = (key: string, options?: Record<string, unknown>) => `${key}${options ? JSON.stringify(options) : ""}`;

describe("the database notice", () => {
    it("is shown, until closed, only when the back end kept a damaged file aside", async () => {
        const cases: Array<{ answer: () => Promise<DatabaseNotice | null>; shown: boolean }> = [
            { answer: async () => ({ file: "/d/mivora.db", keptAs: "/d/mivora.db.damaged-20261216T062015Z" }), shown: true },
            { answer: async () => null, shown: false },
            { answer: async () => Promise.reject(new Error("bridge down")), shown: false },
        ];
        for (const { answer, shown } of cases) {
            const warning = vi.fn();
            const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
            expect(await showDatabaseNotice({ getNotice: answer, toast: { warning }, t })).toBe(shown);
            warn.mockRestore();
            expect(warning).toHaveBeenCalledTimes(shown ? 1 : 0);
            if (!shown) continue;
            const [options] = warning.mock.calls[0];
            expect(options.key).toBe(DATABASE_NOTICE_TOAST_KEY);
            expect(options.duration).toBe(0);
            expect(options.description).toContain("/d/mivora.db.damaged-20261216T062015Z");
            expect(options.description).toContain('"file":"/d/mivora.db"');
        }
    });
});

import { describe, expect, it } from "vitest";
import { generationFailureText, pickProfile, readGenerationFailure, shortDetail } from "./commitMessageModel";

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}${JSON.stringify(values)}` : key);

describe("generation failures", () => {
    it("reads the error object, a JSON text of it, and a plain text", () => {
        expect(readGenerationFailure({ code: "rateLimited", detail: "rate limit reached", exitCode: 1, attempts: 3 })).toEqual({
            code: "rateLimited",
            attempts: 3,
            detail: "rate limit reached",
            exitCode: 1,
        });
        expect(readGenerationFailure('{"code":"quota","message":"no credits"}')).toEqual({ code: "quota", attempts: 1, detail: "no credits", exitCode: null });
        expect(readGenerationFailure("invalid args `agentId`")).toMatchObject({ code: "processFailed", detail: "invalid args `agentId`" });
        expect(readGenerationFailure({ code: "somethingNew", attempts: -2 })).toMatchObject({ code: "processFailed", attempts: 1 });
    });

    it("keeps the last three distinct error lines, without escapes, at most 240 characters", () => {
        expect(shortDetail("start\n\x1b[31merror: one\x1b[0m\nnoise\nerror: two\nerror: one\nfatal: three\n")).toBe("error: two error: one fatal: three");
        expect(shortDetail("a\nb\nc\nd")).toBe("b c d");
        const long = shortDetail("x".repeat(500)) ?? "";
        expect([...long]).toHaveLength(240);
        expect(long.endsWith("…")).toBe(true);
    });

    it("names the kind and, where it helps, the exit code and detail", () => {
        expect(generationFailureText({ code: "authentication", attempts: 1, detail: "not logged in", exitCode: 1 }, t)).toBe(
            'sidebar.gitGenerateCommitMessageFailed: sidebar.gitGenerationErrors.authentication{"attempts":1}',
        );
        expect(generationFailureText({ code: "processFailed", attempts: 1, detail: "boom", exitCode: 139 }, t)).toBe(
            'sidebar.gitGenerateCommitMessageFailed: sidebar.gitGenerationErrors.processFailed{"attempts":1} sidebar.gitGenerationExitCode{"code":139} boom',
        );
    });
});

describe("profile choice", () => {
    const profiles = [
        { id: "a", name: "A", instructions: "a" },
        { id: "b", name: "B", instructions: "b" },
    ];
    it("prefers the chosen profile, then the default, then the first", () => {
        expect(pickProfile(profiles, "b", "a")?.id).toBe("b");
        expect(pickProfile(profiles, null, "b")?.id).toBe("b");
        expect(pickProfile(profiles, "gone", "gone")?.id).toBe("a");
        expect(pickProfile([], null, "a")).toBeNull();
    });
});

import { describe, expect, it } from "vitest";
import { titleGeneration } from "../../../testing/sessionFixtures";
import type { WorkspaceSession } from "../sessionTypes";
import { effectiveName, firstPromptPatch, renamePatch, retryPatch, titleRetryState } from "./sessionTitles";

const NOW = 1_000_000;

function titledSession(patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id: "s1", path: "/p", name: "Claude Code", createdAt: 1, agentId: "claude", isActive: true, status: "waiting", statusRevision: 1, titleSource: "default", ...patch };
}

const generation = titleGeneration;

describe("the effective name", () => {
    it.each([
        ["nothing but the name", {}, "Claude Code", "default"],
        ["the temporary title", { temporaryTitle: "temp" }, "temp", "auto"],
        ["generated over temporary", { temporaryTitle: "temp", generatedTitle: "gen" }, "gen", "auto"],
        ["manual over everything", { manualTitle: "mine", generatedTitle: "gen", agentId: "codex", agentSessionId: "c1", nativeTitle: { sessionId: "c1", title: "native" } }, "mine", "manual"],
        ["Codex's own name over generated", { agentId: "codex", agentSessionId: "c1", nativeTitle: { sessionId: "c1", title: "native" }, generatedTitle: "gen" }, "native", "auto"],
        ["a native name of another conversation does not count", { agentId: "codex", agentSessionId: "c2", nativeTitle: { sessionId: "c1", title: "native" }, generatedTitle: "gen" }, "gen", "auto"],
        ["a native name of another agent does not count", { agentId: "claude", agentSessionId: "c1", nativeTitle: { sessionId: "c1", title: "native" } }, "Claude Code", "default"],
        ["a name typed in the dialog stays", { titleSource: "manual" as const, name: "typed", generatedTitle: "gen" }, "typed", "manual"],
        ["blank candidates are skipped", { manualTitle: "  ", generatedTitle: "", temporaryTitle: "temp" }, "temp", "auto"],
    ])("%s", (_what, patch, name, source) => {
        expect(effectiveName(titledSession(patch))).toEqual({ name, titleSource: source });
    });
});

describe("the first prompt", () => {
    it("gives an agent a temporary title and a pending generation of at most 4,096 characters", () => {
        const patch = firstPromptPatch(titledSession(), `请帮我修复登录问题，然后补充测试。${"x".repeat(5000)}`, NOW)!;
        expect(patch).toMatchObject({ name: "修复登录问题 然后补充测试", titleSource: "auto", temporaryTitle: "修复登录问题 然后补充测试", firstPromptTitle: "修复登录问题 然后补充测试" });
        expect(patch.titleGeneration).toMatchObject({ status: "pending", attempts: 0, notBefore: null, requestId: null });
        expect(Array.from(patch.titleGeneration!.prompt)).toHaveLength(4096);
    });

    it("defers Codex's generation by 60 s", () => {
        expect(firstPromptPatch(titledSession({ agentId: "codex" }), "fix it", NOW)!.titleGeneration!.notBefore).toBe(NOW + 60_000);
    });

    it("still asks for a generation when the prompt makes no temporary title", () => {
        const patch = firstPromptPatch(titledSession(), "/home/me/src/main.ts", NOW)!;
        expect(patch.temporaryTitle).toBeUndefined();
        expect(patch.name).toBe("Claude Code");
        expect(patch.titleGeneration!.status).toBe("pending");
    });

    it("gives a plain shell a temporary title once and no generation", () => {
        const shell = titledSession({ agentId: "powershell", name: "Shell 10:00:00" });
        const patch = firstPromptPatch(shell, "npm run dev --port 3000", NOW)!;
        expect(patch).toEqual({ temporaryTitle: "npm run dev 3000", name: "npm run dev 3000", titleSource: "auto" });
        expect(firstPromptPatch({ ...shell, ...patch }, "ls", NOW)).toBeNull();
    });

    it.each([
        ["a manual title", { manualTitle: "mine" }],
        ["a name from the dialog", { titleSource: "manual" as const }],
        ["Codex's own name", { agentId: "codex", agentSessionId: "c1", nativeTitle: { sessionId: "c1", title: "native" } }],
        ["a generation under way", { titleGeneration: generation({ status: "generating" }) }],
        ["a generated title", { titleGeneration: generation({ status: "succeeded" }), generatedTitle: "gen" }],
    ])("changes nothing with %s", (_what, patch) => {
        expect(firstPromptPatch(titledSession(patch), "fix it", NOW)).toBeNull();
    });

    it("starts again after a failed generation", () => {
        expect(firstPromptPatch(titledSession({ titleGeneration: generation({ status: "failed", attempts: 3 }) }), "fix it", NOW)!.titleGeneration).toMatchObject({ status: "pending", attempts: 0 });
    });
});

describe("rename and retry", () => {
    it("a rename makes the title the user's", () => {
        expect(renamePatch(titledSession({ generatedTitle: "gen" }), "  My session ")).toEqual({ manualTitle: "My session", titleSource: "manual", name: "My session" });
        expect(renamePatch(titledSession(), "   ")).toBeNull();
    });

    it.each([
        ["hidden without anything to make a title from", {}, { shown: false }],
        ["hidden for a manual title", { manualTitle: "m", temporaryTitle: "t" }, { shown: false }],
        ["hidden for a plain shell", { agentId: "powershell", temporaryTitle: "npm test" }, { shown: false }],
        ["hidden for Codex's own name", { agentId: "codex", agentSessionId: "c", nativeTitle: { sessionId: "c", title: "n" }, temporaryTitle: "t" }, { shown: false }],
        ["disabled while pending", { titleGeneration: generation({ status: "pending" }) }, { shown: true, enabled: false, lastError: null }],
        ["disabled while generating", { titleGeneration: generation({ status: "generating" }) }, { shown: true, enabled: false, lastError: null }],
        ["enabled after a failure, with its reason", { titleGeneration: generation({ status: "failed", error: "title-generation-busy" }) }, { shown: true, enabled: true, lastError: "title-generation-busy" }],
        ["enabled with only a temporary title", { temporaryTitle: "t" }, { shown: true, enabled: true, lastError: null }],
    ])("retry is %s", (_what, patch, state) => {
        expect(titleRetryState(titledSession(patch))).toEqual(state);
    });

    it("re-arms with the stored prompt, else the temporary or first-prompt title", () => {
        const armed = { status: "pending", attempts: 0, requestId: null, notBefore: null, nextRetryAt: null, error: null };
        expect(retryPatch(titledSession({ titleGeneration: generation({ status: "failed", attempts: 3, prompt: "the prompt", error: "x" }) }))).toEqual({ titleGeneration: { prompt: "the prompt", ...armed } });
        expect(retryPatch(titledSession({ temporaryTitle: "temp" }))).toEqual({ titleGeneration: { prompt: "temp", ...armed } });
        expect(retryPatch(titledSession({ firstPromptTitle: "first" }))).toEqual({ titleGeneration: { prompt: "first", ...armed } });
        expect(retryPatch(titledSession({ titleGeneration: generation({ status: "generating" }) }))).toBeNull();
    });
});

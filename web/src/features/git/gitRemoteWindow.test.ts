// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let answer: () => unknown = () => null;
vi.mock("../../bridge", () => ({
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        if (cmd === "git_run_workflow") return answer();
        if (cmd === "git_remote_state") return { remotes: [], upstream: null, hasCommit: true, branches: [], branchName: "main", requiresFetch: false };
        return null;
    }),
    listen: vi.fn(async () => () => {}),
}));
const toasts: string[] = [];
vi.mock("../../toast/showToast", () => ({
    showToast: {
        success: (text: string) => toasts.push(`ok:${text}`),
        error: (text: string) => toasts.push(`error:${text}`),
        warning: (text: string) => toasts.push(`warn:${text}`),
        info: (text: string) => toasts.push(`info:${text}`),
    },
}));

import { initI18n } from "../../i18n";
import { gitRemoteStore, runGitWorkflow, runGitWrite } from "./gitRemoteWindow";

beforeAll(() => {
    initI18n();
});
afterEach(() => {
    calls.length = 0;
    toasts.length = 0;
});

const rejected = "To /srv/o.git\n ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs to '/srv/o.git'\nhint: Updates were rejected";

describe("runGitWorkflow", () => {
    it.each([
        ["success", { commitOid: "c".repeat(40), success: true, failedStage: null, message: "" }, true, /^ok:推送成功$/],
        ["a saved commit whose push failed", { commitOid: "1234567890abcdef", success: false, failedStage: "push", message: rejected }, true, /^warn:.*12345678.*error: failed to push some refs/],
        ["a failure before any commit", { commitOid: null, success: false, failedStage: "prepare", message: "当前分支没有上游，请先发布分支" }, false, /^error:.*当前分支没有上游/],
    ])("%s", async (_name, result, clears, toast) => {
        answer = () => result;
        const clear = await runGitWorkflow("/w", "main", "commit-and-push", "msg", ["a.txt"]);
        expect(clear).toBe(clears);
        expect(toasts).toHaveLength(1);
        expect(toasts[0]).toMatch(toast);
        expect(toasts[0]).not.toContain("hint:");
        expect(calls.find((c) => c.cmd === "git_run_workflow")?.args).toEqual({
            projectPath: "/w", expectedBranch: "main", action: "commit-and-push", message: "msg", files: ["a.txt"],
        });
        expect(gitRemoteStore.get("/w").busy).toBeNull();
    });

    it("a call that throws asks the user to check before retrying, and keeps the message", async () => {
        answer = () => {
            throw new Error("bridge gone");
        };
        expect(await runGitWorkflow("/w", "main", "commit-and-sync", "msg", [])).toBe(false);
        expect(toasts).toEqual([expect.stringMatching(/^error:无法确认操作结果：bridge gone/)]);
    });

    it("push, pull and sync send no message and no files", async () => {
        answer = () => ({ commitOid: null, success: true, failedStage: null, message: "" });
        await runGitWorkflow("/w", "main", "sync", "ignored", ["ignored"]);
        expect(calls.find((c) => c.cmd === "git_run_workflow")?.args).toMatchObject({ action: "sync", message: null, files: [] });
    });

    it("is refused while the project is busy", async () => {
        let release!: () => void;
        const held = runGitWrite("/busy", () => new Promise<void>((resolve) => (release = resolve)), "branch");
        expect(await runGitWorkflow("/busy", "main", "push", null, [])).toBe(false);
        expect(calls.some((c) => c.cmd === "git_run_workflow")).toBe(false);
        expect(toasts[0]).toMatch(/^warn:/);
        release();
        await held;
    });
});

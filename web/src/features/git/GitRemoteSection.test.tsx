// @vitest-environment jsdom
import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
const commit = (i: number) => ({
    oid: `${i}`.padStart(40, "0"), shortOid: `${i}`.padStart(7, "0"), summary: `c${i}`, authorName: "a", authorEmail: "",
    timestampMs: 0, parentOids: [`${i + 1}`.padStart(40, "0")], refs: [],
});
vi.mock("../../bridge", () => ({
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        if (cmd === "git_graph_history") {
            const start = args.cursor === null ? 0 : Number(args.cursor) + 1;
            return Array.from({ length: start === 0 ? 100 : 20 }, (_, i) => commit(start + i));
        }
        if (cmd === "git_run_workflow")
            return { commitOid: null, success: false, failedStage: "push", message: "To /srv/x.git\n ! [rejected] main -> main (fetch first)\nerror: failed to push some refs to '/srv/x.git'" };
        if (cmd === "git_remote_state")
            return { remotes: [{ name: "origin", url: "/srv/x.git" }], upstream: "refs/remotes/origin/main", hasCommit: true, branches: ["origin/main"], branchName: "main", requiresFetch: false };
        if (cmd === "git_fetch") return { success: false, message: "fatal: could not read Username for 'http://127.0.0.1:1': terminal prompts disabled" };
        if (cmd === "git_graph_commit_detail") return { oid: args.oid, body: "", changedFiles: 1, insertions: 1, deletions: 0, files: [{ path: "a.txt", oldPath: null, status: "modified" }] };
        if (cmd === "git_graph_file_diff") return { filePath: "a.txt", originalContent: "old\n", modifiedContent: "new\n", isBinary: false, contentKind: "text", originalLabel: "x", modifiedLabel: "y" };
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
import { installBrowserStubs } from "../../testing/browserStubs";
import { GitRemoteSection } from "./GitRemoteSection";
import { appStore } from "../../app/appStores";
import { openGitFileHistory } from "./gitFileHistory";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});
afterEach(() => {
    cleanup();
    calls.length = 0;
    toasts.length = 0;
});

const branch = { branchName: "main", ahead: 1, behind: 0, isDetached: false, operationState: "clean" };

describe("GitRemoteSection", () => {
    it("loads the next graph page by the last oid when the end comes near, then stops on a short page", async () => {
        const { container } = render(<GitRemoteSection projectPath="/p" hasChanges={false} branch={branch} />);
        await waitFor(() => expect(container.querySelectorAll("[data-git-commit]")).toHaveLength(100));
        const graph = container.querySelector("[data-git-graph]")!;
        fireEvent.scroll(graph);
        await waitFor(() => expect(container.querySelectorAll("[data-git-commit]")).toHaveLength(120));
        const pages = calls.filter((c) => c.cmd === "git_graph_history");
        expect(pages.map((c) => c.args.cursor)).toEqual([null, commit(99).oid]);
        fireEvent.scroll(graph);
        await new Promise((resolve) => setTimeout(resolve, 20));
        expect(calls.filter((c) => c.cmd === "git_graph_history")).toHaveLength(2);

        fireEvent.click(container.querySelector(`[data-git-commit="${commit(3).oid}"]`)!);
        await waitFor(() => expect(container.querySelector("[data-git-commit-file='a.txt']")).not.toBeNull());
        fireEvent.click(container.querySelector("[data-git-commit-file='a.txt']")!);
        await waitFor(() => expect(Object.values(appStore.getState().diffDocuments)).toContainEqual(expect.objectContaining({ path: "a.txt", revision: commit(3).oid })));
        expect(calls.find((c) => c.cmd === "git_graph_file_diff")?.args).toMatchObject({ oid: commit(3).oid, filePath: "a.txt", oldFilePath: null });
    });

    it("a collapsed graph loads nothing; expanding it loads the first page again", async () => {
        appStore.setState({ sidebarGitGraphCollapsed: true });
        try {
            const { container } = render(<GitRemoteSection projectPath="/p" hasChanges={false} branch={branch} />);
            await new Promise((resolve) => setTimeout(resolve, 20));
            expect(container.querySelector("[data-git-graph]")).toBeNull();
            expect(calls.filter((c) => c.cmd === "git_graph_history")).toHaveLength(0);
            fireEvent.click(container.querySelector('[data-action="git-graph-toggle"]')!);
            await waitFor(() => expect(container.querySelectorAll("[data-git-commit]")).toHaveLength(100));
            expect(calls.filter((c) => c.cmd === "git_graph_history").map((c) => c.args.cursor)).toEqual([null]);
            expect(appStore.getState().sidebarGitGraphCollapsed).toBe(false);
        } finally {
            appStore.setState({ sidebarGitGraphCollapsed: false });
        }
    });

    it("a rejected push shows git's error lines; an authentication failure its own text", async () => {
        const { container } = render(<GitRemoteSection projectPath="/p" hasChanges={false} branch={branch} />);
        fireEvent.click(container.querySelector("[data-action='git-push']")!);
        await waitFor(() => expect(toasts.some((t) => t.startsWith("error:"))).toBe(true));
        expect(calls.find((c) => c.cmd === "git_run_workflow")?.args).toEqual({ projectPath: "/p", expectedBranch: "main", action: "push", message: null, files: [] });
        expect(toasts.find((t) => t.startsWith("error:"))).toContain("error: failed to push some refs");
        toasts.length = 0;
        await waitFor(() => expect(calls.some((c) => c.cmd === "git_remote_state")).toBe(true));
        fireEvent.click(container.querySelector("[data-action='git-remote-menu']")!);
        await waitFor(() => expect(document.querySelector("[data-action='git-remote-fetch']")).not.toBeNull());
        fireEvent.click(document.querySelector("[data-action='git-remote-fetch']")!);
        await waitFor(() => expect(toasts.some((t) => t.startsWith("error:"))).toBe(true));
        expect(toasts.find((t) => t.startsWith("error:"))).toContain("认证失败");
        expect(toasts.join()).not.toContain("terminal prompts");
    });

    it("a file-history request made before the panel mounts filters the graph and selects its first commit", async () => {
        openGitFileHistory("/other", "x.txt");
        openGitFileHistory("/p", "src/a.txt");
        const { container } = render(<GitRemoteSection projectPath="/p" hasChanges={false} branch={branch} />);
        await waitFor(() => expect(container.querySelector("[data-git-graph]")?.getAttribute("data-git-file-filter")).toBe("src/a.txt"));
        await waitFor(() => expect(calls.some((c) => c.cmd === "git_graph_commit_detail")).toBe(true));
        expect(calls.filter((c) => c.cmd === "git_graph_history").map((c) => c.args.filePath)).toEqual(["src/a.txt"]);
        expect(calls.find((c) => c.cmd === "git_graph_commit_detail")?.args.oid).toBe(commit(0).oid);
        // Taken once: the next panel of the project shows the whole history.
        cleanup();
        calls.length = 0;
        render(<GitRemoteSection projectPath="/p" hasChanges={false} branch={branch} />);
        await waitFor(() => expect(calls.some((c) => c.cmd === "git_graph_history")).toBe(true));
        expect(calls.find((c) => c.cmd === "git_graph_history")?.args.filePath).toBeNull();
    });
});

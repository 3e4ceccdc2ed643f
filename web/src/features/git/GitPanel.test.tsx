// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const calls: Array<{ cmd: string; args: unknown }> = [];
vi.mock("../../bridge", () => ({
    invoke: vi.fn(async (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        if (cmd === "git_commit") return { commitOid: "a".repeat(40), message: "m" };
        if (cmd === "git_repo_info") return { isRepo: true, branchInfo: null };
        if (cmd === "git_status") return [];
        return null;
    }),
    listen: vi.fn(async () => () => {}),
}));

import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { GitPanel } from "./GitPanel";
import { gitStatusStore } from "./gitWindow";
import type { GitFileStatus } from "./gitStatusModel";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    calls.length = 0;
    document.body.innerHTML = "";
});

let project = 0;
function withStatus(statuses: GitFileStatus[], isRepo = true): string {
    const path = `/p${++project}`;
    const generation = gitStatusStore.begin(path);
    gitStatusStore.apply(path, generation, { isRepo, branchInfo: { branchName: "main", ahead: 0, behind: 0, isDetached: false, operationState: "clean" }, fileStatuses: statuses, error: null });
    return path;
}

function file(path: string, statusType: GitFileStatus["statusType"], oldPath: string | null = null): GitFileStatus {
    return { path, oldPath, statusType, staged: false, insertions: 1, deletions: 0 };
}

async function confirmDialog(): Promise<void> {
    const ok = await waitFor(() => {
        const button = document.querySelector<HTMLButtonElement>(".ant-modal-confirm .ant-btn-primary");
        if (!button) throw new Error("no confirmation");
        return button;
    });
    fireEvent.click(ok);
}

describe("GitPanel", () => {
    it("a commit with nothing staged asks first and names every unstaged path, a rename's two once each", async () => {
        const path = withStatus([file("new.txt", "renamed", "old.txt"), file("b.txt", "modified")]);
        render(<GitPanel projectPath={path} />);
        fireEvent.change(document.querySelector("textarea[data-git-commit-message]")!, { target: { value: "message" } });
        fireEvent.keyDown(document.querySelector("textarea[data-git-commit-message]")!, { key: "Enter", ctrlKey: true });
        expect(calls.filter((c) => c.cmd === "git_commit")).toEqual([]);  // not before the confirmation
        await confirmDialog();
        await waitFor(() => expect(calls.find((c) => c.cmd === "git_commit")).toBeDefined());
        expect(calls.find((c) => c.cmd === "git_commit")!.args).toEqual({ projectPath: path, message: "message", files: ["old.txt", "new.txt", "b.txt"] });
    });

    it("an empty message commits nothing", () => {
        const path = withStatus([file("b.txt", "modified")]);
        render(<GitPanel projectPath={path} />);
        fireEvent.keyDown(document.querySelector("textarea[data-git-commit-message]")!, { key: "Enter", ctrlKey: true });
        // The history and the remote state below the lists read; nothing writes.
        expect(calls.filter((c) => c.cmd !== "git_graph_history" && c.cmd !== "git_remote_state")).toEqual([]);
    });

    it("discard all asks first, naming the number of files", async () => {
        const path = withStatus([file("a.txt", "modified"), file("u.txt", "untracked")]);
        render(<GitPanel projectPath={path} />);
        fireEvent.click(document.querySelector('[data-action="git-panel-menu"]')!);
        fireEvent.click(await screen.findByText("放弃所有更改"));
        await waitFor(() => expect(document.querySelector(".ant-modal-confirm")?.textContent).toContain("2"));
        expect(calls.filter((c) => c.cmd === "git_discard_changes")).toEqual([]);
        await confirmDialog();
        await waitFor(() => expect(calls.find((c) => c.cmd === "git_discard_changes")?.args).toEqual({ projectPath: path, files: ["a.txt", "u.txt"] }));
    });

    it("a folder without a repository offers to create one", async () => {
        const path = withStatus([], false);
        render(<GitPanel projectPath={path} />);
        fireEvent.click(document.querySelector('[data-action="git-init"]')!);
        await waitFor(() => expect(calls.find((c) => c.cmd === "git_init_repository")?.args).toEqual({ projectPath: path }));
    });
});

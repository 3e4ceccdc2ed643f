// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});
vi.mock("../../bridge", () => ({ listen: vi.fn(async () => () => undefined), invoke: vi.fn() }));

import { appStore } from "../../app/appStores";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { CommandInfo, CommandLibraryCommands, QuickCommandCommands } from "./commands";
import { CommandsView } from "./CommandsPage";
import type { QuickCommand } from "./quickCommands";
import { QuickCommandsView } from "./QuickCommandsPage";

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

function info(id: string, extra: Partial<CommandInfo> = {}): CommandInfo {
    return {
        id, name: id, description: "", template: `rm -rf ./${id}`, commandPreview: `rm -rf ./${id}`, shell: "bash", cwdMode: "project", cwdPath: null, tags: [],
        requiresConfirm: false, runInNewSession: false, filePath: `/p/.claude/commands/${id}.md`, sourceDir: "/p/.claude/commands", supportsTestRun: true, ...extra,
    };
}

function libraryCommands(commands: CommandInfo[]) {
    return {
        list: vi.fn(async () => ({ commands, workspaceDir: "/p/.claude/commands" })),
        create: vi.fn(async (draft: { name: string }) => info(draft.name)),
        update: vi.fn(),
        remove: vi.fn(async () => null),
        ensureStore: vi.fn(async () => "/p/.claude/commands"),
        test: vi.fn(async () => ({ success: false, exitCode: 3, stdout: "\u001b[31mred\u001b[0m out", stderr: "", resolvedCommand: "x", workingDirectory: "/p", durationMs: 5 })),
        open: vi.fn(async () => null),
    };
}

describe("the command library page", () => {
    it("asks before the first test run of a repository command, showing its text, and every time when it asks to", async () => {
        appStore.setState({ currentProjectPath: "/p" });
        const commands = libraryCommands([info("cleanup"), info("deploy", { requiresConfirm: true })]);
        const confirm = vi.fn(async (_title: string, _content: string) => true);
        const { container } = render(<CommandsView commands={commands as unknown as CommandLibraryCommands} confirm={confirm} />);
        await waitFor(() => expect(container.querySelector('[data-command="cleanup"]')).not.toBeNull());

        confirm.mockResolvedValueOnce(false);
        fireEvent.click(container.querySelector('[data-command="cleanup"]')!);
        await act(async () => fireEvent.click(container.querySelector('[data-command-action="test"]')!));
        expect(confirm).toHaveBeenCalledTimes(1);
        expect(confirm.mock.calls[0]![1]).toContain("rm -rf ./cleanup");
        expect(commands.test).not.toHaveBeenCalled();

        await act(async () => fireEvent.click(container.querySelector('[data-command-action="test"]')!));
        await waitFor(() => expect(commands.test).toHaveBeenCalledWith("cleanup", "/p"));
        await waitFor(() => expect(container.querySelector("[data-command-stdout]")?.textContent).toBe("red out"));
        await act(async () => fireEvent.click(container.querySelector('[data-command-action="test"]')!));
        expect(confirm).toHaveBeenCalledTimes(2); // accepted once: not asked again
        await waitFor(() => expect(commands.test).toHaveBeenCalledTimes(2));

        fireEvent.click(container.querySelector('[data-command="deploy"]')!);
        for (let i = 0; i < 2; i++) await act(async () => fireEvent.click(container.querySelector('[data-command-action="test"]')!));
        expect(confirm).toHaveBeenCalledTimes(4);
    });

    it("creates a command from the form, trimmed, with no folder outside the custom mode", async () => {
        appStore.setState({ currentProjectPath: "/p" });
        const commands = libraryCommands([]);
        const { container } = render(<CommandsView commands={commands as unknown as CommandLibraryCommands} />);
        await waitFor(() => expect(commands.list).toHaveBeenCalled());
        await act(async () => fireEvent.click(container.querySelector('[data-command-action="add"]')!));
        fireEvent.change(screen.getByLabelText("name"), { target: { value: "Build" } });
        fireEvent.change(screen.getByLabelText("template"), { target: { value: "make" } });
        await act(async () => fireEvent.click(screen.getByText("Save")));
        await waitFor(() => expect(commands.create).toHaveBeenCalledWith(expect.objectContaining({ name: "Build", template: "make", cwdPath: null }), "/p"));
    });
});

describe("the quick commands page", () => {
    const scope = { type: "repository" as const, repositoryId: "/p" };
    const listed: QuickCommand[] = [{ id: "a", label: "Build", action: "terminal-command", command: "make", appendEnter: true, scope }];

    it("adds a command through the editor and refuses a save once the window shows another project", async () => {
        appStore.setState({ currentProjectPath: "/p" });
        const commands = { load: vi.fn(async () => listed), save: vi.fn(async () => null), remove: vi.fn(async () => null) };
        const { container } = render(<QuickCommandsView commands={commands as unknown as QuickCommandCommands} />);
        await waitFor(() => expect(container.querySelector('[data-quick-command="a"]')).not.toBeNull());

        await act(async () => fireEvent.click(container.querySelector('[data-quick-command-action="add"]')!));
        fireEvent.change(screen.getByLabelText("label"), { target: { value: " Heredoc " } });
        fireEvent.change(screen.getByLabelText("command"), { target: { value: "cat <<EOF\nhi\nEOF\n" } });
        await act(async () => fireEvent.click(screen.getByText("Save")));
        await waitFor(() =>
            expect(commands.save).toHaveBeenCalledWith(expect.objectContaining({ label: "Heredoc", command: "cat <<EOF\nhi\nEOF", action: "terminal-command", scope }), null),
        );

        await act(async () => fireEvent.click(container.querySelector('[data-quick-command-action="edit"]')!));
        act(() => appStore.setState({ currentProjectPath: "/q" }));
        await act(async () => fireEvent.click(screen.getByText("Save")));
        expect(commands.save).toHaveBeenCalledTimes(1);
    });
});

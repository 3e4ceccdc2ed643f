// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});
vi.mock("../../bridge", () => ({ listen: vi.fn(async () => () => undefined), invoke: vi.fn(async () => 1) }));

import { appStore } from "../../app/appStores";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { QuickCommandCommands } from "./commands";
import { QuickCommandEditor } from "./QuickCommandEditor";
import { QuickCommandMenu } from "./QuickCommandMenu";
import type { QuickCommand } from "./quickCommands";

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

describe("the quick command menu", () => {
    it("asks once before running a command from the repository and ignores a repeat within 300 ms", async () => {
        appStore.setState({ currentProjectPath: "/repo" });
        const scope = { type: "repository" as const, repositoryId: "/repo" };
        const listed: QuickCommand[] = [{ id: "rm", label: "Clean", action: "terminal-command", command: "rm -rf build", appendEnter: true, scope }];
        const commands = { load: vi.fn(async () => listed), save: vi.fn(), remove: vi.fn() };
        const runInRunner = vi.fn(async () => undefined);
        const confirmRun = vi.fn(async () => false);
        let clock = 1000;
        const { container } = render(
            <QuickCommandMenu projectPath="/repo" runInRunner={runInRunner} runAgentPrompt={vi.fn()} commands={commands as unknown as QuickCommandCommands} loadUsage={vi.fn(async () => ({}))} confirmRun={confirmRun} now={() => clock} />,
        );
        await act(async () => fireEvent.click(container.querySelector("[data-quick-command-trigger]")!));
        const item = await waitFor(() => {
            const found = document.querySelector('[data-quick-command-item="rm"]');
            expect(found).not.toBeNull();
            return found as HTMLElement;
        });
        await act(async () => fireEvent.click(item));
        expect(confirmRun).toHaveBeenCalledTimes(1);
        expect(runInRunner).not.toHaveBeenCalled();

        confirmRun.mockResolvedValue(true);
        clock += 1000;
        await act(async () => fireEvent.click(item));
        expect(runInRunner).toHaveBeenCalledTimes(1);
        clock += 100;
        await act(async () => fireEvent.click(item));
        expect(runInRunner).toHaveBeenCalledTimes(1);
        clock += 1000;
        await act(async () => fireEvent.click(item));
        expect(runInRunner).toHaveBeenCalledTimes(2);
        expect(confirmRun).toHaveBeenCalledTimes(2);
    });

    it("writes a chosen script into the command, and its name into an empty label only", async () => {
        const chooseScript = vi.fn(async (): Promise<string | null> => "/repo/scripts/deploy.sh");
        render(<QuickCommandEditor projectPath="/repo" editing={null} chooseScript={chooseScript} onCancel={vi.fn()} onSave={vi.fn(async () => true)} />);
        const editor = await waitFor(() => document.querySelector("[data-quick-command-editor]") as HTMLElement);
        const field = (label: string) => editor.querySelector(`[aria-label="${label}"]`) as HTMLInputElement;
        await act(async () => fireEvent.click(editor.querySelector('[data-quick-command-action="choose-script"]')!));
        expect(field("command").value).toBe("bash ./scripts/deploy.sh");
        expect(field("label").value).toBe("deploy");

        chooseScript.mockResolvedValue("/repo/tools/lint.py");
        await act(async () => fireEvent.change(field("label"), { target: { value: "Check" } }));
        await act(async () => fireEvent.click(editor.querySelector('[data-quick-command-action="choose-script"]')!));
        expect(field("command").value).toBe("python3 ./tools/lint.py");
        expect(field("label").value).toBe("Check");

        chooseScript.mockResolvedValue(null);
        await act(async () => fireEvent.click(editor.querySelector('[data-quick-command-action="choose-script"]')!));
        expect(field("command").value).toBe("python3 ./tools/lint.py");

        chooseScript.mockRejectedValue(new Error("no dialog here"));
        await act(async () => fireEvent.click(editor.querySelector('[data-quick-command-action="choose-script"]')!));
        expect(editor.querySelector("[data-script-error]")?.textContent).toContain("no dialog here");
    });
});

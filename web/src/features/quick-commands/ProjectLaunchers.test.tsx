// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});
vi.mock("../../bridge", () => ({ listen: vi.fn(async () => () => undefined), invoke: vi.fn(async () => 1) }));

import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { LauncherFile } from "./commands";
import { launcherStartupLine, ProjectLaunchers, type LauncherCommands } from "./ProjectLaunchers";

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

const file: LauncherFile = {
    version: 1,
    launchers: [{ id: "dev", name: "Dev", terminals: [{ title: "web", directory: "web", command: "npm run dev" }, { title: "api", directory: ".", command: "" }] }],
};

async function openMenu(container: HTMLElement) {
    await act(async () => fireEvent.click(container.querySelector("[data-launcher-trigger]")!));
    return waitFor(() => {
        const item = document.querySelector('[data-launcher-item="dev"]');
        expect(item).not.toBeNull();
        return item as HTMLElement;
    });
}

describe("project launchers on the page", () => {
    it("types a plain line as it is and gives other commands whole to sh", () => {
        expect(launcherStartupLine("")).toBeNull();
        expect(launcherStartupLine("  ")).toBeNull();
        expect(launcherStartupLine("cd web && npm run dev")).toBe("cd web && npm run dev");
        expect(launcherStartupLine("if true; then\n  echo 'a'\nfi")).toBe(`sh -c "$(printf 'if true; then\\012  echo '\\''a'\\''\\012fi')"`);
    });

    it("asks once, then opens one terminal per prepared terminal in order", async () => {
        const prepared = [
            { title: "web", directory: "/p/web", command: "npm run dev" },
            { title: "api", directory: "/p", command: "" },
        ];
        const commands = { load: vi.fn(async () => file), save: vi.fn(), prepare: vi.fn(async () => prepared) };
        const opened: string[] = [];
        const openTerminal = vi.fn(async (_project: string, terminal: { title: string; directory: string }) => void opened.push(`${terminal.title}@${terminal.directory}`));
        const confirmRun = vi.fn(async () => true);
        const view = () => render(<ProjectLaunchers projectPath="/p" openTerminal={openTerminal} commands={commands as unknown as LauncherCommands} confirmRun={confirmRun} />).container;
        const first = await openMenu(view());
        await act(async () => fireEvent.click(first));
        await waitFor(() => expect(opened).toEqual(["web@/p/web", "api@/p"]));
        expect(commands.prepare).toHaveBeenCalledWith("/p", file.launchers[0]);
        cleanup();
        const again = await openMenu(view());
        await act(async () => fireEvent.click(again));
        await waitFor(() => expect(opened).toHaveLength(4));
        expect(confirmRun).toHaveBeenCalledTimes(1);
    });

    it("shows the application's text when it refuses a launcher, and saves the whole file", async () => {
        const refusal = "终端名称、项目相对目录或命令无效";
        const commands = { load: vi.fn(async () => file), save: vi.fn(async () => Promise.reject(refusal)), prepare: vi.fn() };
        const { container } = render(<ProjectLaunchers projectPath="/p" openTerminal={vi.fn()} commands={commands as unknown as LauncherCommands} />);
        await openMenu(container);
        await act(async () => fireEvent.click(document.querySelector('[data-launcher-edit="dev"]')!));
        const editor = await waitFor(() => document.querySelector('[data-launcher-editor="edit"]') as HTMLElement);
        await act(async () => fireEvent.change(editor.querySelector('[aria-label="terminal 1 directory"]')!, { target: { value: "../out" } }));
        await act(async () => fireEvent.click(document.querySelector(".ant-modal-footer .ant-btn-primary")!));
        await waitFor(() => expect(editor.querySelector("[data-launcher-error]")?.getAttribute("data-launcher-error")).toBe(refusal));
        const [, sent] = commands.save.mock.calls[0] as unknown as [string, LauncherFile];
        expect(sent).toEqual({ version: 1, launchers: [{ ...file.launchers[0], terminals: [{ ...file.launchers[0]!.terminals[0], directory: "../out" }, file.launchers[0]!.terminals[1]] }] });
    });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const backend = await vi.hoisted(async () => (await import("../testing/fakeBackend")).createFakeBackend());

vi.mock("../bridge", () => backend.bridgeModule());
vi.mock("../terminal/TerminalView", () => ({
    TerminalView: (props: { sessionId: string }) => <div data-mivora-terminal="true" data-session-id={props.sessionId} />,
}));

import { initI18n } from "../i18n";
import { installBrowserStubs } from "../testing/browserStubs";
import { MainWindowFrame } from "./MainWindowFrame";

beforeAll(async () => {
    // The frame loads the project's parts and its dialogs on demand; compiled beforehand, the
    // limits of the waits below measure the frame, not the first compile of those modules.
    await Promise.all([import("./ProjectStage"), import("./FrameDialogs")]);
    initI18n();
    installBrowserStubs();
    backend.answers.set("get_workspace_restore_enabled", () => true);
    backend.answers.set("list_open_project_windows", () => []);
    backend.answers.set("get_existing_project_paths", (args) => args.paths);
    backend.answers.set("read_workspace_recovery", () => null);
});

afterEach(cleanup);

describe("MainWindowFrame", () => {
    it("shows the launcher titled Mivora, then the project its context names, titled after it", async () => {
        backend.answers.set("get_window_project_context", () => ({ windowLabel: "project:1", mode: "launcher", projectPath: null, projectName: null }));
        render(<MainWindowFrame />);
        await waitFor(() => expect(document.querySelector('[data-mode="launcher"]')).not.toBeNull());
        expect(document.title).toBe("Mivora");
        expect(document.querySelector('input[name="projectPath"]')).not.toBeNull();

        await act(async () => backend.fire("window-context-updated", { windowLabel: "project:1", mode: "project", projectPath: "/work/demo", projectName: "Demo" }));
        await waitFor(() => expect(document.querySelector('[data-project-path="/work/demo"]')).not.toBeNull());
        expect(document.title).toBe("Mivora | Demo");
        expect(document.querySelector('[data-mode="launcher"]')).toBeNull();
    });

    it("a typed path in the launcher opens a new window when the setting says so", async () => {
        backend.answers.set("get_window_project_context", () => ({ windowLabel: "project:2", mode: "launcher", projectPath: null, projectName: null }));
        backend.answers.set("open_project_window", (args) => ({ windowLabel: "project:9", mode: "project", projectPath: args.path, projectName: null }));
        const { appStore } = await import("../app/appStores");
        appStore.getState().applySettings({ projectOpenBehavior: "new_window" });
        render(<MainWindowFrame />);
        const input = await waitFor(() => {
            const found = document.querySelector('input[name="projectPath"]') as HTMLInputElement | null;
            expect(found).not.toBeNull();
            return found!;
        });
        fireEvent.change(input, { target: { value: "/work/other" } });
        fireEvent.click(document.querySelector('[data-action="open-project"]')!);
        await waitFor(() => expect(backend.calls.some(([name, args]) => name === "open_project_window" && args.path === "/work/other" && args.disposition === "new_window")).toBe(true));
        // A launcher whose project opened elsewhere closes itself.
        await waitFor(() => expect(backend.calls.some(([name, args]) => name === "complete_workspace_close" && args.background === false)).toBe(true));
    });

    it("splitting a pane keeps the terminals it had mounted", async () => {
        backend.answers.set("get_window_project_context", () => ({ windowLabel: "project:3", mode: "project", projectPath: "/work/split", projectName: null }));
        render(<MainWindowFrame />);
        const newTerminal = await waitFor(() => {
            const button = document.querySelector('[data-action="new-terminal"]');
            expect(button).not.toBeNull();
            return button as HTMLElement;
        });
        fireEvent.click(newTerminal);
        const first = await waitFor(() => {
            const views = document.querySelectorAll("[data-mivora-terminal]");
            expect(views).toHaveLength(1);
            return views[0]!;
        });
        fireEvent.click(document.querySelector('[data-action="split-down"]')!);
        await waitFor(() => expect(document.querySelectorAll(".mivora-pane[data-pane-id]")).toHaveLength(2));
        await waitFor(() => expect(document.querySelectorAll("[data-mivora-terminal]")).toHaveLength(2));
        expect(document.querySelector(`[data-mivora-terminal][data-session-id="${first.getAttribute("data-session-id")}"]`)).toBe(first);
        expect(first.closest(".mivora-pane[data-pane-id]")?.getAttribute("data-pane-id")).toBe("main");
    });
});

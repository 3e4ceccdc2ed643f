// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), maximized: false }));
vi.mock("../../bridge", () => ({ invoke: bridge.invoke, listen: () => Promise.resolve(() => undefined) }));

import { TitleBar, type TitleBarProps } from "./TitleBar";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

beforeEach(() => {
    bridge.maximized = false;
    bridge.invoke.mockImplementation(async (command: string) => {
        if (command === "plugin:window|toggle_maximize") bridge.maximized = !bridge.maximized;
        if (command === "plugin:window|is_maximized") return bridge.maximized;
        return null;
    });
});

afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
});

function renderTitleBar(overrides: Partial<TitleBarProps> = {}) {
    const props: TitleBarProps = {
        currentProject: { path: "/work/alpha", name: "alpha" },
        recentProjects: [
            { path: "/work/alpha", name: "alpha" },
            { path: "/work/beta", name: "beta" },
        ],
        onSelectProject: vi.fn(),
        onOpenFolder: vi.fn(),
        ...overrides,
    };
    render(<TitleBar {...props} />);
    return props;
}

const button = (action: string) => document.querySelector(`[data-action="${action}"]`) as HTMLElement;
// The window commands the bar sent (the project avatar also reads the icon preferences).
const commands = () => bridge.invoke.mock.calls.map((call) => call[0] as string).filter((name) => name.startsWith("plugin:window|"));

describe("TitleBar", () => {
    it("runs the window operations from its buttons", async () => {
        renderTitleBar();
        await waitFor(() => expect(commands()).toEqual(["plugin:window|is_maximized"]));
        bridge.invoke.mockClear();
        fireEvent.click(button("window-minimize"));
        fireEvent.click(button("window-close"));
        expect(commands()).toEqual(["plugin:window|minimize", "plugin:window|close"]);
    });

    it("shows maximise or restore after asking the window, after toggling and on resize", async () => {
        renderTitleBar();
        await waitFor(() => expect(button("window-maximize").getAttribute("aria-label")).toBe("最大化"));
        fireEvent.click(button("window-maximize"));
        await waitFor(() => expect(button("window-maximize").getAttribute("aria-label")).toBe("还原"));
        expect(commands().slice(1)).toEqual(["plugin:window|toggle_maximize", "plugin:window|is_maximized"]);

        // restored from outside (the window manager): the resize tells, asked once it settles
        bridge.maximized = false;
        bridge.invoke.mockClear();
        act(() => {
            for (let i = 0; i < 5; i += 1) window.dispatchEvent(new Event("resize"));
        });
        await waitFor(() => expect(button("window-maximize").getAttribute("data-maximized")).toBe("false"));
        expect(commands()).toEqual(["plugin:window|is_maximized"]);
    });

    it("drags the window from the blank part of the bar and toggles maximise on a double press", async () => {
        renderTitleBar();
        await waitFor(() => expect(commands()).toHaveLength(1));
        bridge.invoke.mockClear();
        const blank = document.querySelector("[data-drag-area]")!;
        fireEvent.mouseDown(blank, { button: 0, detail: 1 });
        expect(commands()).toEqual(["plugin:window|start_dragging"]);
        fireEvent.mouseDown(blank, { button: 0, detail: 2 });
        expect(commands()).toEqual(["plugin:window|start_dragging", "plugin:window|toggle_maximize"]);
        bridge.invoke.mockClear();
        // controls and other buttons keep their own clicks
        fireEvent.mouseDown(button("window-close"), { button: 0, detail: 1 });
        fireEvent.mouseDown(document.querySelector(".mivora-switcher-name")!, { button: 0, detail: 1 });
        fireEvent.mouseDown(blank, { button: 2, detail: 1 });
        expect(commands()).toEqual([]);
    });

    it("logs a failed window operation instead of breaking", async () => {
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        bridge.invoke.mockRejectedValue("no such window");
        renderTitleBar();
        fireEvent.click(button("window-minimize"));
        await waitFor(() => expect(warn).toHaveBeenCalledWith("Could not minimise the window:", "no such window"));
        warn.mockRestore();
    });

    it("switches to another recent project or opens a folder from the project switcher", async () => {
        const props = renderTitleBar({ dockToggle: <button type="button">dock</button> });
        expect(screen.getByText("dock")).toBeTruthy();
        fireEvent.click(button("project-switcher"));
        const entry = await waitFor(() => document.querySelector('[data-recent-project-menu="/work/beta"]') as HTMLElement);
        // the project shown is not offered again
        expect(document.querySelector('[data-recent-project-menu="/work/alpha"]')).toBeNull();
        fireEvent.click(entry);
        expect(props.onSelectProject).toHaveBeenCalledWith("/work/beta");
        fireEvent.click(button("project-switcher"));
        fireEvent.click(await waitFor(() => screen.getByText("打开文件夹…")));
        expect(props.onOpenFolder).toHaveBeenCalledTimes(1);
        expect(commands()).not.toContain("plugin:window|start_dragging");
    });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import { clampSidebarWidth, Sidebar, type SidebarProps } from "./Sidebar";
import { installBrowserStubs } from "../../../testing/browserStubs";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
});

function renderSidebar(overrides: Partial<SidebarProps> = {}) {
    const props: SidebarProps = {
        width: 248,
        collapsed: false,
        section: "sessions",
        sessions: [
            { id: "s1", name: "Fix the parser", agentLabel: "Claude Code", status: "running" },
            { id: "s2", name: "bash 10:31:02", agentLabel: "Terminal", status: "somethingNew", unread: true },
        ],
        activeSessionId: "s1",
        onWidthChange: vi.fn(),
        onCollapsedChange: vi.fn(),
        onSectionChange: vi.fn(),
        onOpenSession: vi.fn(),
        onNewTerminal: vi.fn(),
        ...overrides,
    };
    const view = render(<Sidebar {...props} />);
    return { props, ...view };
}

describe("Sidebar", () => {
    it.each([
        [100, 220],
        [248, 248],
        [600.4, 600],
        [5000, 600],
        [Number.NaN, 248],
    ])("keeps a width of %d at %d", (width, expected) => {
        expect(clampSidebarWidth(width)).toBe(expected);
    });

    it("lists the sessions with name, agent and status; clicking opens one", () => {
        const { props } = renderSidebar();
        const rows = [...document.querySelectorAll("[data-session-id]")];
        expect(rows.map((row) => row.getAttribute("data-session-id"))).toEqual(["s1", "s2"]);
        expect(rows[0]!.getAttribute("aria-current")).toBe("true");
        expect(rows[0]!.textContent).toContain("Claude Code");
        expect(rows[0]!.querySelector(".mivora-status-dot")!.getAttribute("aria-label")).toBe("运行中");
        // a status this list does not know is shown as it is, with a neutral dot
        expect(rows[1]!.querySelector(".mivora-status-dot")!.getAttribute("data-status")).toBe("idle");
        expect(rows[1]!.querySelector(".mivora-status-dot")!.getAttribute("aria-label")).toBe("somethingNew");
        fireEvent.click(rows[1]!);
        expect(props.onOpenSession).toHaveBeenCalledWith("s2");
        fireEvent.click(document.querySelector('[data-action="new-terminal"]')!);
        expect(props.onNewTerminal).toHaveBeenCalledTimes(1);
    });

    it("switches sections; the project and git sections show their header and an empty state", () => {
        const { props, rerender } = renderSidebar();
        fireEvent.click(screen.getByRole("tab", { name: /Git/ }));
        expect(props.onSectionChange).toHaveBeenCalledWith("git");
        rerender(<Sidebar {...props} section="project" />);
        expect(document.querySelector('[data-section-panel="project"]')!.textContent).toBe("项目暂无内容");
        expect(document.querySelector("[data-session-id]")).toBeNull();
    });

    it("collapses to a rail that still opens a terminal and expands into a chosen section", () => {
        const { props, rerender } = renderSidebar();
        fireEvent.click(document.querySelector('[data-action="sidebar-collapse"]')!);
        expect(props.onCollapsedChange).toHaveBeenLastCalledWith(true);
        rerender(<Sidebar {...props} collapsed />);
        expect(document.querySelector("[data-session-id]")).toBeNull();
        expect(document.querySelectorAll('[data-action="new-terminal"]')).toHaveLength(1);
        fireEvent.click(document.querySelector('[data-section="git"]')!);
        expect(props.onSectionChange).toHaveBeenLastCalledWith("git");
        expect(props.onCollapsedChange).toHaveBeenLastCalledWith(false);
    });

    it("resizes by dragging its edge within 220 to 600 px, once per frame", () => {
        const frames: FrameRequestCallback[] = [];
        vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
        vi.stubGlobal("cancelAnimationFrame", (id: number) => {
            frames[id - 1] = () => undefined;
        });
        const { props } = renderSidebar({ width: 300 });
        const handle = screen.getByRole("separator");
        fireEvent.pointerDown(handle, { button: 0, clientX: 300 });
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 340 }));
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 350 }));
        expect(frames).toHaveLength(1);
        frames[0]!(0);
        expect(props.onWidthChange).toHaveBeenLastCalledWith(350);
        window.dispatchEvent(new MouseEvent("pointermove", { clientX: 2000 }));
        window.dispatchEvent(new MouseEvent("pointerup", { clientX: 2000 }));
        expect(props.onWidthChange).toHaveBeenLastCalledWith(600);
        fireEvent.pointerDown(handle, { button: 0, clientX: 300 });
        window.dispatchEvent(new MouseEvent("pointerup", { clientX: 0 }));
        expect(props.onWidthChange).toHaveBeenLastCalledWith(220);
        expect(props.onWidthChange).toHaveBeenCalledTimes(3);
    });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import { clampSidebarWidth, Sidebar, type SidebarProps } from "./Sidebar";
import { contextMenuEntry, installBrowserStubs } from "../../../testing/browserStubs";
import { sidebarSessionItem } from "../sidebarItems";
import type { WorkspaceSession } from "../../sessions/sessionTypes";

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);

function item(id: string, patch: Partial<WorkspaceSession> = {}) {
    return sidebarSessionItem({ id, path: "/p", name: id, createdAt: NOW - 90_000, agentId: "claude", isActive: true, status: "running", statusRevision: 1, ...patch });
}

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
});

function sessionActions() {
    return {
        onRename: vi.fn(),
        onRetryTitle: vi.fn(),
        onTogglePin: vi.fn(),
        onArchive: vi.fn(),
        onArchiveStale: vi.fn(),
        onOpenFolder: vi.fn(),
        onCopyPath: vi.fn(),
        onResolveFailure: vi.fn(),
    };
}

function renderSidebar(overrides: Partial<SidebarProps> = {}) {
    const props: SidebarProps = {
        width: 248,
        collapsed: false,
        section: "sessions",
        groups: {
            pinned: [],
            recent: [item("s1", { name: "Fix the parser" }), item("s2", { name: "bash 10:31:02", agentId: "powershell", status: "somethingNew", unreadCount: 2 })],
            stale: [],
        },
        now: () => NOW,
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

    it("shows each row's status word, unread count and relative time, refreshed every minute", () => {
        vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
        try {
            let now = NOW;
            renderSidebar({ now: () => now });
            const rows = [...document.querySelectorAll("[data-session-id]")];
            expect(rows[0]!.querySelector(".mivora-session-status")!.textContent).toBe("运行中");
            expect(rows[0]!.querySelector(".mivora-session-time")!.textContent).toBe("1 分钟前");
            expect(rows[0]!.querySelector(".mivora-session-unread")).toBeNull();
            expect(rows[1]!.querySelector(".mivora-session-unread")!.textContent).toBe("2");
            now += 60 * 60_000;
            act(() => void vi.advanceTimersByTime(60_000));
            expect(rows[0]!.querySelector(".mivora-session-time")!.textContent).toBe("1 小时前");
        } finally {
            vi.useRealTimers();
        }
    });

    it("draws names with control characters or markup as plain text", () => {
        renderSidebar({ groups: { pinned: [], recent: [item("x", { name: "<img src=x onerror=alert(1)>\u0007bold" })], stale: [] } });
        const name = document.querySelector(".mivora-session-name")!;
        expect(name.textContent).toBe("<img src=x onerror=alert(1)>\u0007bold");
        expect(name.querySelector("img")).toBeNull();
    });

    it("shows the pinned, recent and stale groups, folds them, and archives the stale ones after confirming", async () => {
        const onToggleGroup = vi.fn();
        const actions = sessionActions();
        renderSidebar({
            groups: { pinned: [item("p", { pinned: true })], recent: [item("r")], stale: [item("old-1"), item("old-2")] },
            collapsedGroups: { pinned: true },
            onToggleGroup,
            sessionActions: actions,
        });
        const groups = [...document.querySelectorAll("[data-group]")];
        expect(groups.map((group) => [group.getAttribute("data-group"), [...group.querySelectorAll(".mivora-session-row")].map((row) => row.getAttribute("data-session-id"))])).toEqual([
            ["pinned", []],
            ["recent", ["r"]],
            ["stale", ["old-1", "old-2"]],
        ]);
        fireEvent.click(groups[0]!.querySelector(".mivora-session-group-toggle")!);
        expect(onToggleGroup).toHaveBeenCalledWith("pinned", false);
        fireEvent.click(document.querySelector('[data-action="archive-stale"]')!);
        const dialog = await waitFor(() => document.querySelector('[data-dialog="archive-stale"]')!);
        expect(dialog.textContent).toContain("归档 2 个长时间未活动的会话？");
        expect(actions.onArchiveStale).not.toHaveBeenCalled();
        fireEvent.click(dialog.querySelector('[data-action="archive-stale-confirm"]')!);
        expect(actions.onArchiveStale).toHaveBeenCalledWith(["old-1", "old-2"]);
    });

    const menuEntry = (sessionId: string, action: string) => contextMenuEntry(document.querySelector(`[data-session-id="${sessionId}"]`)!, action);

    it("runs the row menu's actions for the session it was opened on", async () => {
        const actions = sessionActions();
        const failed = item("f", { status: "error", titleGeneration: { prompt: "p", status: "failed", attempts: 3, requestId: "r", notBefore: null, nextRetryAt: null, error: "title-generation-busy" } });
        const pinned = item("p", { pinned: true, manualTitle: "Mine", titleSource: "manual" });
        renderSidebar({ groups: { pinned: [{ ...pinned, name: "Mine" }], recent: [{ ...failed, openFailure: true }], stale: [] }, sessionActions: actions });

        expect(await menuEntry("p", "retry-title")).toBeNull();
        expect(await menuEntry("p", "resolve-failure")).toBeNull();
        fireEvent.click((await menuEntry("p", "unpin"))!);
        expect(actions.onTogglePin).toHaveBeenLastCalledWith("p", false);

        const retry = (await menuEntry("f", "retry-title"))!;
        expect(retry.querySelector("[data-title-reason]")!.getAttribute("data-title-reason")).toBe("另一个标题正在生成，请稍后重试");
        fireEvent.click(retry);
        expect(actions.onRetryTitle).toHaveBeenCalledWith("f");
        for (const [action, handler] of [
            ["pin", actions.onTogglePin],
            ["archive", actions.onArchive],
            ["open-folder", actions.onOpenFolder],
            ["copy-path", actions.onCopyPath],
            ["resolve-failure", actions.onResolveFailure],
        ] as const) {
            fireEvent.click((await menuEntry("f", action))!);
            expect(handler).toHaveBeenLastCalledWith(...(action === "pin" ? ["f", true] : ["f"]));
        }

        fireEvent.click((await menuEntry("f", "rename"))!);
        const dialog = await waitFor(() => document.querySelector('[data-dialog="rename-session"]')!);
        const input = dialog.querySelector("input")!;
        expect(input.value).toBe("f");
        fireEvent.change(input, { target: { value: "  " } });
        expect(dialog.querySelector<HTMLButtonElement>('[data-action="rename-confirm"]')!.disabled).toBe(true);
        fireEvent.change(input, { target: { value: "New name" } });
        fireEvent.click(dialog.querySelector('[data-action="rename-confirm"]')!);
        expect(actions.onRename).toHaveBeenCalledWith("f", "New name");
    });

    it("offers retry disabled while a title is being generated", async () => {
        const generating = item("g", { titleGeneration: { prompt: "p", status: "generating", attempts: 1, requestId: "r", notBefore: null, nextRetryAt: null, error: null } });
        renderSidebar({ groups: { pinned: [], recent: [generating], stale: [] }, sessionActions: sessionActions() });
        const retry = (await menuEntry("g", "retry-title"))!;
        expect(retry.getAttribute("aria-disabled")).toBe("true");
    });
});

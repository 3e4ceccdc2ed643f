// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import { CloseWindowPrompt, type CloseWindowPromptProps } from "./CloseWindowPrompt";
import { PreparingModal } from "./PreparingModal";
import { UnsavedFilesPrompt, type UnsavedFilesPromptProps } from "./UnsavedFilesPrompt";
import { inDialog, installBrowserStubs } from "../../../testing/browserStubs";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(cleanup);

describe("CloseWindowPrompt", () => {
    const props = (overrides: Partial<CloseWindowPromptProps> = {}): CloseWindowPromptProps => ({
        open: true,
        onKeepRunning: vi.fn(),
        onCloseNow: vi.fn(),
        onCancel: vi.fn(),
        ...overrides,
    });
    const remember = () => inDialog("close-window", 'input[type="checkbox"][data-field="remember"]') as HTMLInputElement;

    it("asks how to close, with remember ticked by default, and passes the box's state with the choice", () => {
        const shown = props();
        render(<CloseWindowPrompt {...shown} />);
        expect(screen.getByText("如何关闭此窗口？")).toBeTruthy();
        expect(remember().checked).toBe(true);
        fireEvent.click(inDialog("close-window", '[data-action="keep-running"]')!);
        expect(shown.onKeepRunning).toHaveBeenCalledWith(true);
        fireEvent.click(remember());
        expect(remember().checked).toBe(false);
        fireEvent.click(inDialog("close-window", '[data-action="close-now"]')!);
        expect(shown.onCloseNow).toHaveBeenCalledWith(false);
        fireEvent.click(inDialog("close-window", '[data-action="cancel"]')!);
        expect(shown.onCancel).toHaveBeenCalledTimes(1);
    });

    it("starts unticked when asked to, and every opening starts from the default again", () => {
        const shown = props({ defaultRemember: false });
        const { rerender } = render(<CloseWindowPrompt {...shown} />);
        expect(remember().checked).toBe(false);
        fireEvent.click(remember());
        rerender(<CloseWindowPrompt {...shown} open={false} />);
        rerender(<CloseWindowPrompt {...shown} open />);
        expect(remember().checked).toBe(false);
        fireEvent.click(inDialog("close-window", '[data-action="close-now"]')!);
        expect(shown.onCloseNow).toHaveBeenCalledWith(false);
    });

    it("takes no second choice while the first one runs", () => {
        const shown = props({ busy: true });
        render(<CloseWindowPrompt {...shown} />);
        fireEvent.click(inDialog("close-window", '[data-action="keep-running"]')!);
        fireEvent.click(inDialog("close-window", '[data-action="close-now"]')!);
        fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
        expect(shown.onKeepRunning).not.toHaveBeenCalled();
        expect(shown.onCloseNow).not.toHaveBeenCalled();
        expect(shown.onCancel).not.toHaveBeenCalled();
    });
});

describe("UnsavedFilesPrompt", () => {
    const props = (overrides: Partial<UnsavedFilesPromptProps> = {}): UnsavedFilesPromptProps => ({
        open: true,
        paths: ["/p/src/a.ts", "/p/README.md"],
        intent: "close",
        onSave: vi.fn(),
        onDiscard: vi.fn(),
        onCancel: vi.fn(),
        ...overrides,
    });

    it.each([
        ["close", "保存并关闭", "不保存并关闭"],
        ["resolve", "保存", "放弃更改"],
    ] as const)("lists the paths and offers save, discard and cancel (intent %s)", (intent, save, discard) => {
        const shown = props({ intent });
        render(<UnsavedFilesPrompt {...shown} />);
        expect(screen.getByText("以下文件尚未保存")).toBeTruthy();
        expect([...document.querySelectorAll('[data-dialog="unsaved-files"] li')].map((item) => item.textContent)).toEqual(["/p/src/a.ts", "/p/README.md"]);
        expect(inDialog("unsaved-files", '[data-action="save"]')!.textContent).toBe(save);
        expect(inDialog("unsaved-files", '[data-action="discard"]')!.textContent).toBe(discard);
        expect(screen.queryByText("请先处理这些文件，然后再次退出应用。") !== null).toBe(intent === "resolve");
        fireEvent.click(inDialog("unsaved-files", '[data-action="save"]')!);
        fireEvent.click(inDialog("unsaved-files", '[data-action="discard"]')!);
        fireEvent.click(inDialog("unsaved-files", '[data-action="cancel"]')!);
        expect([shown.onSave, shown.onDiscard, shown.onCancel].map((callback) => (callback as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([1, 1, 1]);
    });
});

describe("PreparingModal", () => {
    it.each([
        ["close", "正在保存工作区并关闭窗口…"],
        ["exit", "正在保存工作区并准备退出…"],
    ] as const)("shows the %s text and offers no way to dismiss it", (kind, text) => {
        render(<PreparingModal open kind={kind} />);
        expect(screen.getByText(text)).toBeTruthy();
        expect(document.querySelector('[data-dialog="preparing"] .ant-modal-close')).toBeNull();
        expect(document.querySelectorAll('[data-dialog="preparing"] button')).toHaveLength(0);
        fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
        const mask = document.querySelector(".ant-modal-wrap");
        if (mask !== null) fireEvent.click(mask);
        expect(screen.getByText(text)).toBeTruthy();
    });
});

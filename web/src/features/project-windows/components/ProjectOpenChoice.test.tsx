// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import { inDialog, installBrowserStubs } from "../../../testing/browserStubs";
import { ProjectOpenChoice, type ProjectOpenChoiceProps } from "./ProjectOpenChoice";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(cleanup);

describe("ProjectOpenChoice", () => {
    const props = (overrides: Partial<ProjectOpenChoiceProps> = {}): ProjectOpenChoiceProps => ({
        open: true,
        projectName: "beta",
        projectPath: "/work/beta",
        onChoose: vi.fn(),
        onCancel: vi.fn(),
        ...overrides,
    });
    const press = (key: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key, ...init });

    it("opens in this window with T and in a new window with W; D toggles remembering", () => {
        const shown = props();
        render(<ProjectOpenChoice {...shown} />);
        expect(screen.getByText("在哪里打开“beta”？")).toBeTruthy();
        press("t");
        expect(shown.onChoose).toHaveBeenLastCalledWith("current_window", false);
        press("D");
        expect((inDialog("project-open-choice", 'input[data-field="remember"]') as HTMLInputElement).checked).toBe(true);
        press("W");
        expect(shown.onChoose).toHaveBeenLastCalledWith("new_window", true);
        press("d");
        fireEvent.click(inDialog("project-open-choice", '[data-action="open-current-window"]')!);
        expect(shown.onChoose).toHaveBeenLastCalledWith("current_window", false);
    });

    it("ignores the keys with modifiers, while busy, and once closed", () => {
        const shown = props();
        const { rerender } = render(<ProjectOpenChoice {...shown} />);
        press("t", { ctrlKey: true });
        press("w", { metaKey: true });
        press("x");
        rerender(<ProjectOpenChoice {...shown} busy />);
        press("t");
        press("d");
        rerender(<ProjectOpenChoice {...shown} open={false} />);
        press("w");
        expect(shown.onChoose).not.toHaveBeenCalled();
    });

    it("starts without remembering on every opening and shows a failure after the heading", () => {
        const shown = props();
        const { rerender } = render(<ProjectOpenChoice {...shown} />);
        press("d");
        rerender(<ProjectOpenChoice {...shown} open={false} />);
        rerender(<ProjectOpenChoice {...shown} open error="permission denied" />);
        expect(screen.getByText("无法打开项目窗口")).toBeTruthy();
        expect(screen.getByText("permission denied")).toBeTruthy();
        press("w");
        expect(shown.onChoose).toHaveBeenLastCalledWith("new_window", false);
    });
});

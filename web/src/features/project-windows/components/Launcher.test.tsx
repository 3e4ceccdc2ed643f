// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import zhCN from "../../../i18n/locales/zh-CN";
import { Launcher } from "./Launcher";
import { ProjectPathPrompt } from "./ProjectPathPrompt";
import { installBrowserStubs } from "../../../testing/browserStubs";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(cleanup);

describe("Launcher", () => {
    const recent = [
        { path: "/work/alpha", name: "alpha" },
        { path: "/srv/beta project", name: "beta project", iconSrc: "data:image/png;base64,AAAA" },
    ];

    it("opens a typed path (trimmed), a recent project, or the folder picker", () => {
        const onOpenPath = vi.fn();
        const onOpenFolder = vi.fn();
        render(<Launcher recentProjects={recent} onOpenPath={onOpenPath} onOpenFolder={onOpenFolder} />);
        const root = document.querySelector('[data-mode="launcher"]')!;
        const input = root.querySelector('input[name="projectPath"]') as HTMLInputElement;
        const submit = root.querySelector('[data-action="open-project"]') as HTMLButtonElement;

        // nothing typed, or only blanks: nothing to open
        fireEvent.submit(input.form!);
        fireEvent.change(input, { target: { value: "   " } });
        fireEvent.submit(input.form!);
        expect(submit.disabled).toBe(true);
        expect(onOpenPath).not.toHaveBeenCalled();

        fireEvent.change(input, { target: { value: "  /home/me/code  " } });
        fireEvent.click(submit);
        expect(onOpenPath).toHaveBeenLastCalledWith("/home/me/code");

        fireEvent.click(root.querySelector('[data-recent-project="/srv/beta project"]')!);
        expect(onOpenPath).toHaveBeenLastCalledWith("/srv/beta project");
        expect(root.querySelector('[data-recent-project="/srv/beta project"] img')!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
        expect(root.querySelector('[data-recent-project="/work/alpha"] .mivora-project-avatar')!.textContent).toBe("AL");

        fireEvent.click(root.querySelector('[data-action="open-folder"]')!);
        expect(onOpenFolder).toHaveBeenCalledTimes(1);
    });

    it("keeps the typed-path form without recent projects, and takes no request while busy", () => {
        const onOpenPath = vi.fn();
        render(<Launcher recentProjects={[]} onOpenPath={onOpenPath} onOpenFolder={vi.fn()} busy />);
        expect(screen.getByText("还没有最近打开的项目")).toBeTruthy();
        const input = document.querySelector('input[name="projectPath"]') as HTMLInputElement;
        fireEvent.change(input, { target: { value: "/x" } });
        fireEvent.submit(input.form!);
        expect(onOpenPath).not.toHaveBeenCalled();
    });
});

describe("ProjectPathPrompt", () => {
    it("says why it asks, opens the typed path (trimmed) and takes nothing while busy", () => {
        const onOpenPath = vi.fn();
        const { rerender } = render(<ProjectPathPrompt open busy={false} onOpenPath={onOpenPath} onCancel={vi.fn()} />);
        const dialog = document.querySelector('[data-dialog="project-path"]')!;
        expect(dialog.textContent).toContain(zhCN.home.folderPickerUnavailable);
        const input = dialog.querySelector('input[name="projectPath"]') as HTMLInputElement;
        fireEvent.change(input, { target: { value: " /srv/code " } });
        fireEvent.submit(input.form!);
        expect(onOpenPath).toHaveBeenCalledWith("/srv/code");

        rerender(<ProjectPathPrompt open busy onOpenPath={onOpenPath} onCancel={vi.fn()} />);
        fireEvent.submit(input.form!);
        expect(onOpenPath).toHaveBeenCalledTimes(1);
    });
});

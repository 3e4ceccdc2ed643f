// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { sideQuestionContext } from "./sideQuestionContext";
import { TerminalSideQuestion, type SideTaskStart, type TerminalSideQuestionRequest } from "./TerminalSideQuestion";

beforeAll(async () => {
    initI18n();
    await changeInterfaceLanguage("en-US");
    installBrowserStubs();
});
afterEach(() => cleanup());

const request = (selection: string): TerminalSideQuestionRequest => ({
    agent: { id: "claude", name: "Claude Code", installed: true } as TerminalSideQuestionRequest["agent"],
    context: sideQuestionContext(selection),
    sourceSessionName: "Bash",
    projectPath: "/work/p",
});

function confirmDialog(): HTMLElement | null {
    return document.querySelector(".ant-modal-confirm");
}

describe("asking about selected terminal output", () => {
    it("offers the four output questions and starts the task named after the question with the prompt", async () => {
        const onStart = vi.fn(async (_start: SideTaskStart) => true);
        const onClose = vi.fn();
        render(<TerminalSideQuestion request={request("make: *** [all] Error 2")} onStart={onStart} onClose={onClose} />);
        expect([...document.querySelectorAll("[data-preset]")].map((button) => button.getAttribute("data-preset"))).toEqual([
            "terminal.sideQuestionPresetExplain",
            "terminal.sideQuestionPresetFailure",
            "terminal.sideQuestionPresetFix",
            "terminal.sideQuestionPresetNext",
        ]);
        expect(document.querySelector("[data-context-lines]")?.textContent).toBe("1 selected lines from Bash");
        fireEvent.click(document.querySelector('[data-preset="terminal.sideQuestionPresetFailure"]')!);
        fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter", ctrlKey: true });
        await waitFor(() => expect(onClose).toHaveBeenCalled());
        expect(confirmDialog()).toBeNull();
        expect(onStart).toHaveBeenCalledWith({
            agentId: "claude",
            name: "Question: Why did this fail? Find the cause from the…",
            prompt: [
                "来源会话：Bash",
                "工作目录：/work/p",
                "<terminal_selection>",
                "make: *** [all] Error 2",
                "</terminal_selection>",
                "",
                "用户问题：",
                i18next.t("terminal.sideQuestionPresetFailureQuestion"),
            ].join("\n"),
        });
    });

    it("sends a selection that may hold a secret only once confirmed, and warns of a cut one", async () => {
        const onStart = vi.fn(async (_start: SideTaskStart) => true);
        render(<TerminalSideQuestion request={request(`API_KEY=abcdefghijkl\n${"x".repeat(30_000)}`)} onStart={onStart} onClose={() => undefined} />);
        expect(document.querySelector('[data-warning="truncated"]')?.textContent).toContain(i18next.t("terminal.sideQuestionTruncated"));
        const box = screen.getByRole("textbox");
        fireEvent.change(box, { target: { value: "is this key valid?" } });

        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        await waitFor(() => expect(confirmDialog()).not.toBeNull());
        expect(confirmDialog()!.textContent).toContain(i18next.t("terminal.sensitiveSideQuestionTitle"));
        await act(async () => fireEvent.click(confirmDialog()!.querySelector(".ant-modal-confirm-btns .ant-btn:not(.ant-btn-primary)")!));
        await waitFor(() => expect(document.querySelector(".ant-modal-confirm .ant-modal-confirm-btns")).toBeNull());
        expect(onStart).not.toHaveBeenCalled();

        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        await waitFor(() => expect(document.querySelector('.ant-modal-confirm [data-action="side-question-confirm-secret"]')).not.toBeNull());
        const send = document.querySelector('.ant-modal-confirm [data-action="side-question-confirm-secret"]')!;
        expect(send.textContent).toBe(i18next.t("terminal.sendToAgent"));
        await act(async () => fireEvent.click(send));
        await waitFor(() => expect(onStart).toHaveBeenCalledTimes(1));
        expect(onStart.mock.calls[0]![0].prompt).toContain(`${"x".repeat(23_979)}\n…\n</terminal_selection>`);
    });
});

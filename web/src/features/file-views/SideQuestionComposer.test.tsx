// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { editorSelectionContext } from "./editorSideQuestion";
import { SideQuestionComposer } from "./SideQuestionComposer";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});
afterEach(() => cleanup());

const context = (text: string) => editorSelectionContext("/p/a.ts", { startLineNumber: 1, startColumn: 1, endLineNumber: 2, endColumn: 3 }, text);

describe("the side question composer", () => {
    it("fills a quick question, sends with Ctrl+Enter, and ignores a second send while the first is dispatched", async () => {
        let finish: () => void = () => undefined;
        const onSend = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
        render(<SideQuestionComposer context={context("let a = 1;\nlet b")} agentName="Claude" onSend={onSend} onClose={() => undefined} />);
        fireEvent.click(document.querySelector('[data-preset="sidebar.sideQuestionPresetReview"]')!);
        const box = screen.getByRole("textbox") as HTMLTextAreaElement;
        expect(box.value).toBe(i18next.t("sidebar.sideQuestionPresetReviewQuestion"));
        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        expect(onSend).toHaveBeenCalledTimes(1);
        expect(onSend).toHaveBeenCalledWith(i18next.t("sidebar.sideQuestionPresetReviewQuestion"));
        await act(async () => finish());
        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        expect(onSend).toHaveBeenCalledTimes(2);
    });

    it("keeps the question to 4,000 characters, sends no empty question, and warns of a secret", () => {
        const onSend = vi.fn(async () => undefined);
        render(<SideQuestionComposer context={context("API_KEY=abcdefghijkl")} agentName="Codex" onSend={onSend} onClose={() => undefined} />);
        const box = screen.getByRole("textbox") as HTMLTextAreaElement;
        fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
        expect(onSend).not.toHaveBeenCalled();
        fireEvent.change(box, { target: { value: "q".repeat(4_100) } });
        expect(box.value).toHaveLength(4_000);
        expect(document.querySelector('[data-warning="secret"]')).toBeTruthy();
    });
});

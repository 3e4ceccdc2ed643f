// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";
import { ErrorBoundary } from "./ErrorBoundary";

let broken = true;

function Fragile() {
    if (broken) throw new Error("render exploded");
    return <p>all well</p>;
}

beforeAll(() => {
    initI18n();
});

afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    broken = true;
});

describe("ErrorBoundary", () => {
    it("shows the failure instead of a blank page, logs it with its scope, and retries the subtree", () => {
        const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
        const reload = vi.fn();
        render(
            <ErrorBoundary scope="app" onReload={reload}>
                <Fragile />
            </ErrorBoundary>,
        );
        expect(screen.getByRole("alert")).toBeTruthy();
        expect(screen.getByText("界面出现错误")).toBeTruthy();
        expect(screen.getByText("render exploded")).toBeTruthy();
        expect(screen.queryByText("关闭标签页")).toBeNull();
        expect(logged.mock.calls.some((call) => call[0] === "[Mivora:app]")).toBe(true);

        fireEvent.click(screen.getByText("重新加载"));
        expect(reload).toHaveBeenCalledTimes(1);

        broken = false;
        fireEvent.click(screen.getByText("重试"));
        expect(screen.getByText("all well")).toBeTruthy();
        expect(screen.queryByRole("alert")).toBeNull();
    });

    it("offers to close the tab when it wraps one", () => {
        vi.spyOn(console, "error").mockImplementation(() => undefined);
        const closeTab = vi.fn();
        render(
            <ErrorBoundary scope="tab" onCloseTab={closeTab}>
                <Fragile />
            </ErrorBoundary>,
        );
        expect(screen.queryByText("重新加载")).toBeNull();
        fireEvent.click(screen.getByText("关闭标签页"));
        expect(closeTab).toHaveBeenCalledTimes(1);
    });
});

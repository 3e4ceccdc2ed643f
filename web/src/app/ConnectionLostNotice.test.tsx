// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectionState } from "../bridge";
import { initI18n } from "../i18n";
import zhCN from "../i18n/locales/zh-CN";
import { ConnectionLostNotice, type ConnectionSource } from "./ConnectionLostNotice";

function fakeSource(initial: ConnectionState = "open") {
    let state = initial;
    const handlers = new Set<(state: ConnectionState) => void>();
    const source: ConnectionSource = {
        current: () => state,
        subscribe: (handler) => {
            handlers.add(handler);
            return () => handlers.delete(handler);
        },
    };
    const set = (next: ConnectionState) =>
        act(() => {
            state = next;
            for (const handler of handlers) handler(next);
        });
    return { source, set, handlers };
}

const shown = () => document.querySelector('[data-notice="connection-lost"]') !== null;
const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

beforeAll(() => {
    initI18n();
});

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    cleanup();
    vi.useRealTimers();
});

describe("ConnectionLostNotice", () => {
    it.each<[string, Array<ConnectionState | number>, boolean]>([
        ["a moment's loss", ["lost", 1000, "open", 5000], false],
        ["a loss that lasts", ["lost", 1499], false],
        ["a loss past the grace period", ["lost", 1500], true],
        ["failed attempts that keep it lost", ["lost", 1000, "lost", 600], true],
        ["a reconnect after the notice", ["lost", 2000, "open"], false],
        ["the application closing the page's socket", ["ended"], true],
    ])("%s", (_name, steps, expected) => {
        const fake = fakeSource();
        render(<ConnectionLostNotice source={fake.source} graceMs={1500} />);
        for (const step of steps) {
            if (typeof step === "number") wait(step);
            else fake.set(step);
        }
        expect(shown()).toBe(expected);
    });

    it("says what happened, takes the keys from the terminal and reloads on request", () => {
        const fake = fakeSource();
        const reload = vi.fn();
        render(
            <>
                <textarea aria-label="terminal input" />
                <ConnectionLostNotice source={fake.source} graceMs={1500} onReload={reload} />
            </>,
        );
        const input = screen.getByLabelText("terminal input");
        input.focus();
        fake.set("lost");
        wait(1500);
        const notice = screen.getByRole("alertdialog").textContent ?? "";
        expect(notice).toContain(zhCN.common.connectionLostTitle);
        expect(notice).toContain(zhCN.common.connectionLostDescription);
        expect(document.activeElement).not.toBe(input);
        fireEvent.click(screen.getByRole("button", { name: zhCN.common.connectionLostReload }));
        expect(reload).toHaveBeenCalledTimes(1);
    });

    it("shows at once in a page whose connection had already ended, and stops following when gone", () => {
        const fake = fakeSource("ended");
        const { unmount } = render(<ConnectionLostNotice source={fake.source} />);
        expect(shown()).toBe(true);
        unmount();
        expect(fake.handlers.size).toBe(0);
    });
});

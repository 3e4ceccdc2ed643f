// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});
const bridge = vi.hoisted(() => ({ invoke: vi.fn<(cmd: string, args: Record<string, unknown>) => Promise<unknown>>() }));
vi.mock("../../bridge", () => ({ listen: vi.fn(async () => () => undefined), invoke: bridge.invoke, emit: vi.fn(async () => undefined) }));

import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { DockFilePicker } from "./DockFilePicker";

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
});

const entry = (i: number, kind: "file" | "directory" = "file") => ({ name: `f${i}.ts`, path: `/p/src/f${i}.ts`, kind, hasChildren: false, ignored: false });

describe("the dock's file picker", () => {
    it("searches once for what was typed last, 180 ms after typing, and offers the first 80 files only", async () => {
        const answers: Array<(value: unknown) => void> = [];
        bridge.invoke.mockImplementation((cmd) => (cmd === "search_project_entries" ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve(null)));
        const onPick = vi.fn();
        render(<DockFilePicker projectPath="/p" onPick={onPick} onClose={() => undefined} />);
        const input = document.querySelector("[data-dock-file-picker] input") as HTMLInputElement;
        const started = Date.now();
        fireEvent.change(input, { target: { value: "f" } });
        fireEvent.change(input, { target: { value: "f1" } });
        await waitFor(() => expect(bridge.invoke).toHaveBeenCalledTimes(1));
        expect(Date.now() - started).toBeGreaterThanOrEqual(170);
        expect(bridge.invoke.mock.calls[0]).toEqual(["search_project_entries", { projectPath: "/p", query: "f1" }]);

        await act(async () => answers[0]!([entry(0, "directory"), ...Array.from({ length: 90 }, (_, i) => entry(i + 1))]));
        await waitFor(() => expect(document.querySelectorAll("[data-dock-picker-file]").length).toBe(80));
        expect(document.querySelector('[data-dock-picker-file="/p/src/f0.ts"]')).toBeNull();
        fireEvent.click(document.querySelector('[data-dock-picker-file="/p/src/f3.ts"]')!);
        expect(onPick).toHaveBeenCalledWith("/p/src/f3.ts");
    });

    it("drops the answer of a search that a newer one replaced", async () => {
        const answers: Array<(value: unknown) => void> = [];
        bridge.invoke.mockImplementation((cmd) => (cmd === "search_project_entries" ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve(null)));
        render(<DockFilePicker projectPath="/p" onPick={() => undefined} onClose={() => undefined} />);
        const input = document.querySelector("[data-dock-file-picker] input") as HTMLInputElement;
        fireEvent.change(input, { target: { value: "old" } });
        await waitFor(() => expect(answers.length).toBe(1));
        fireEvent.change(input, { target: { value: "new" } });
        await waitFor(() => expect(answers.length).toBe(2));
        await act(async () => answers[1]!([entry(2)]));
        await act(async () => answers[0]!([entry(1)]));
        await waitFor(() => expect(document.querySelector('[data-dock-picker-file="/p/src/f2.ts"]')).not.toBeNull());
        expect(document.querySelector('[data-dock-picker-file="/p/src/f1.ts"]')).toBeNull();
    });
});

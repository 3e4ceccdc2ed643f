// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(), listen: vi.fn(async () => () => undefined) }));

import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import { MemoryStorage } from "../../testing/memoryStorage";
import { FileExplorer } from "./FileExplorer";
import type { ExplorerCommands } from "./explorerCommands";
import type { FileTreeEntry } from "./explorerModel";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
    if (typeof (window as { CSS?: { escape?: unknown } }).CSS?.escape !== "function") (window as unknown as { CSS: { escape: (value: string) => string } }).CSS = { escape: (value: string) => value.replace(/["\\]/g, "\\$&") };
});

afterEach(() => cleanup());

/** An in-memory project: folders map to their entries. */
function fakeProject() {
    const tree = new Map<string, FileTreeEntry[]>([
        ["/p", [{ name: "src", path: "/p/src", kind: "directory", hasChildren: true, ignored: false }, { name: "a.txt", path: "/p/a.txt", kind: "file", hasChildren: false, ignored: false }]],
        ["/p/src", [{ name: "main.ts", path: "/p/src/main.ts", kind: "file", hasChildren: false, ignored: false }]],
    ]);
    const commands = {
        list: vi.fn(async (_project: string, folder: string | null) => ({ rootPath: "/p", directoryPath: folder ?? "/p", entries: [...(tree.get(folder ?? "/p") ?? [])] })),
        search: vi.fn(async () => []),
        rename: vi.fn(async (_project: string, path: string, name: string) => path.replace(/[^/]+$/, name)),
        createFile: vi.fn(async (_project: string, parent: string, name: string) => `${parent}/${name}`),
        createDirectory: vi.fn(async (_project: string, parent: string, name: string) => `${parent}/${name}`),
        remove: vi.fn(async () => null),
        copy: vi.fn(async (_project: string, sources: string[], destination: string) => sources.map((source) => `${destination}/${source.split("/").pop()}`)),
        move: vi.fn(async (_project: string, sources: string[], destination: string) => {
            for (const source of sources) {
                const name = source.split("/").pop()!;
                tree.set("/p", tree.get("/p")!.filter((entry) => entry.path !== source));
                tree.get(destination)!.push({ name, path: `${destination}/${name}`, kind: "file", hasChildren: false, ignored: false });
            }
            return sources.map((source) => `${destination}/${source.split("/").pop()}`);
        }),
        copyExternal: vi.fn(async () => []),
        readClipboardFiles: vi.fn(async () => []),
        chooseExternalFile: vi.fn(async () => null as string | null),
    } satisfies ExplorerCommands;
    return { tree, commands };
}

function renderExplorer(commands: ExplorerCommands, storage = new MemoryStorage()) {
    const onOpenFile = vi.fn();
    render(<FileExplorer projectPath="/p" projectName="p" onOpenFile={onOpenFile} commands={commands} storage={storage} />);
    return { onOpenFile, storage };
}

const row = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;

describe("FileExplorer", () => {
    it("lists the root, expands a folder once, and opens files as preview or kept tabs", async () => {
        const { commands } = fakeProject();
        const { onOpenFile, storage } = renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        fireEvent.click(row("/p/src"));
        await waitFor(() => expect(row("/p/src/main.ts")).toBeTruthy());
        fireEvent.click(row("/p/src"));
        fireEvent.click(row("/p/src"));
        expect(commands.list.mock.calls.filter((call) => call[1] === "/p/src")).toHaveLength(1);
        expect(loadStored(storage)).toEqual({ "/p": ["/p/src"] });
        fireEvent.click(row("/p/a.txt"));
        fireEvent.doubleClick(row("/p/a.txt"));
        expect(onOpenFile.mock.calls).toEqual([["/p/a.txt", false], ["/p/a.txt", true]]);
    });

    it("refuses the name a:b without sending a rename", async () => {
        const { commands } = fakeProject();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        fireEvent.click(row("/p/a.txt"));
        const tree = screen.getByRole("tree");
        fireEvent.keyDown(tree, { key: "F2" });
        const input = screen.getByRole("textbox") as HTMLInputElement;
        expect(input.value).toBe("a.txt");
        fireEvent.change(input, { target: { value: "a:b" } });
        await act(async () => {
            fireEvent.keyDown(input, { key: "Enter" });
        });
        expect(commands.rename).not.toHaveBeenCalled();
        expect(screen.getByRole("textbox")).toBeTruthy();
        fireEvent.change(input, { target: { value: "b.txt" } });
        await act(async () => {
            fireEvent.keyDown(input, { key: "Enter" });
        });
        expect(commands.rename).toHaveBeenCalledWith("/p", "/p/a.txt", "b.txt");
    });

    it("moves cut entries once: a second paste has nothing to move", async () => {
        const { commands } = fakeProject();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        const tree = screen.getByRole("tree");
        fireEvent.click(row("/p/a.txt"));
        fireEvent.keyDown(tree, { key: "x", ctrlKey: true });
        fireEvent.click(row("/p/src"));
        await waitFor(() => expect(row("/p/src/main.ts")).toBeTruthy());
        await act(async () => {
            fireEvent.keyDown(tree, { key: "v", ctrlKey: true });
        });
        await waitFor(() => expect(row("/p/src/a.txt")).toBeTruthy());
        expect(commands.move).toHaveBeenCalledTimes(1);
        expect(commands.move).toHaveBeenCalledWith("/p", ["/p/a.txt"], "/p/src");
        await act(async () => {
            fireEvent.keyDown(tree, { key: "v", ctrlKey: true });
        });
        expect(commands.move).toHaveBeenCalledTimes(1);
        expect(commands.copy).not.toHaveBeenCalled();
    });

    it("collapses a stored folder whose listing fails", async () => {
        const { commands } = fakeProject();
        const storage = new MemoryStorage();
        storage.setItem("mivora:explorer-expanded-paths:v1", JSON.stringify({ "/p": ["/p/gone", "/p/src"] }));
        commands.list.mockImplementation(async (_project: string, folder: string | null) => {
            if (folder === "/p/gone") throw "目录不存在";
            return { rootPath: "/p", directoryPath: folder ?? "/p", entries: folder === "/p/src" ? [{ name: "main.ts", path: "/p/src/main.ts", kind: "file", hasChildren: false, ignored: false }] : [{ name: "src", path: "/p/src", kind: "directory", hasChildren: true, ignored: false }] };
        });
        renderExplorer(commands, storage);
        await waitFor(() => expect(row("/p/src/main.ts")).toBeTruthy());
        await waitFor(() => expect(loadStored(storage)).toEqual({ "/p": ["/p/src"] }));
    });
});

function loadStored(storage: MemoryStorage) {
    return JSON.parse(storage.getItem("mivora:explorer-expanded-paths:v1") ?? "{}");
}

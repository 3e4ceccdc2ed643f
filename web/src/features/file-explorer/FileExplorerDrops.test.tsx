// @vitest-environment jsdom
import { appStore } from "../../app/appStores";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(), listen: vi.fn(async () => () => undefined) }));
const toasts: string[] = [];
vi.mock("../../toast/showToast", () => ({
    showToast: {
        success: (text: string) => toasts.push(`ok:${text}`),
        error: (text: string) => toasts.push(`error:${text}`),
        warning: (text: string) => toasts.push(`warn:${text}`),
        info: (text: string) => toasts.push(`info:${text}`),
    },
}));

import { initI18n } from "../../i18n";
import { FakeDataTransfer, fireDrag, inDialog, installBrowserStubs } from "../../testing/browserStubs";
import { MemoryStorage } from "../../testing/memoryStorage";
import type { GitFileStatus } from "../git/gitStatusModel";
import { AGENT_FILES_MIME, parseAgentFilesDrag } from "../terminal-extras/insertedText";
import { FileExplorer } from "./FileExplorer";
import type { ExplorerCommands } from "./explorerCommands";
import type { FileTreeEntry } from "./explorerModel";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
    if (typeof (window as { CSS?: { escape?: unknown } }).CSS?.escape !== "function") (window as unknown as { CSS: { escape: (value: string) => string } }).CSS = { escape: (value: string) => value.replace(/["\\]/g, "\\$&") };
});

afterEach(() => {
    cleanup();
    toasts.length = 0;
});

const file = (path: string): FileTreeEntry => ({ name: path.split("/").pop()!, path, kind: "file", hasChildren: false, ignored: false });
const dir = (path: string): FileTreeEntry => ({ name: path.split("/").pop()!, path, kind: "directory", hasChildren: true, ignored: false });

function project() {
    const tree = new Map<string, FileTreeEntry[]>([
        ["/p", [dir("/p/src"), file("/p/a.txt"), file("/p/b.txt"), file("/p/c.txt")]],
        ["/p/src", [file("/p/src/Notes.md")]],
    ]);
    const commands = {
        list: vi.fn(async (_project: string, folder: string | null) => ({ rootPath: "/p", directoryPath: folder ?? "/p", entries: [...(tree.get(folder ?? "/p") ?? [])] })),
        search: vi.fn(async () => []),
        rename: vi.fn(async () => ""),
        createFile: vi.fn(async () => ""),
        createDirectory: vi.fn(async () => ""),
        remove: vi.fn(async () => null),
        copy: vi.fn(async () => []),
        move: vi.fn(async () => []),
        copyExternal: vi.fn(async (_project: string, sources: string[], destination: string, newName: string | null) => {
            const created = sources.map((source) => `${destination}/${sources.length === 1 && newName !== null ? newName : source.split("/").pop()}`);
            tree.set(destination, [...(tree.get(destination) ?? []), ...created.map(file)]);
            return created;
        }),
        readClipboardFiles: vi.fn(async () => [] as string[]),
        chooseExternalFile: vi.fn(async () => null as string | null),
    } satisfies ExplorerCommands;
    return { tree, commands };
}

function renderExplorer(commands: ExplorerCommands, gitStatuses: GitFileStatus[] = []) {
    const onOpenFile = vi.fn();
    render(<FileExplorer projectPath="/p" projectName="p" onOpenFile={onOpenFile} commands={commands} storage={new MemoryStorage()} gitStatuses={gitStatuses} />);
    return { onOpenFile };
}

const row = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;
const selected = () => [...document.querySelectorAll('[role=treeitem][aria-selected="true"]')].map((element) => (element as HTMLElement).dataset.path);

function desktopDrop(paths: string[]) {
    const transfer = new FakeDataTransfer();
    transfer.setData("text/uri-list", paths.map((path) => `file://${path}`).join("\r\n"));
    return transfer;
}

async function confirmDialog() {
    await act(async () => {
        fireEvent.click(document.querySelector(".ant-modal-footer .ant-btn-primary")!);
    });
}

describe("copying files in from outside the project", () => {
    it("a desktop drop onto a file row targets its folder and copies under the kept name", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/src")).toBeTruthy());
        fireEvent.click(row("/p/src"));
        await waitFor(() => expect(row("/p/src/Notes.md")).toBeTruthy());
        const transfer = desktopDrop(["/home/u/Report Final.pdf"]);
        expect(fireDrag(row("/p/src/Notes.md"), "dragOver", transfer)).toBe(true);
        expect(row("/p/src").classList.contains("mivora-explorer-drop-target")).toBe(true);
        fireDrag(row("/p/src/Notes.md"), "drop", transfer);
        await waitFor(() => expect(inDialog("external-copy", '[data-field="destination"]')).toBeTruthy());
        expect((inDialog("external-copy", '[data-field="destination"]') as HTMLInputElement).value).toBe("/p/src");
        expect((inDialog("external-copy", '[data-field="name"]') as HTMLInputElement).value).toBe("Report Final.pdf");
        await confirmDialog();
        expect(commands.copyExternal).toHaveBeenCalledWith("/p", ["/home/u/Report Final.pdf"], "/p/src", null);
        await waitFor(() => expect(selected()).toEqual(["/p/src/Report Final.pdf"]));
        expect(toasts).toContain(`ok:${i18next.t("sidebar.copyExternalSuccess")}`);
    });

    it("a rename to a name the destination holds (in any case) warns and copies nothing; a free name is sent and opened", async () => {
        const { commands } = project();
        const { onOpenFile } = renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        commands.readClipboardFiles.mockResolvedValue(["/tmp/x/data.csv"]);
        fireEvent.contextMenu(screen.getByRole("tree"));
        const paste = await waitFor(() => {
            const item = [...document.querySelectorAll(".ant-dropdown-menu-item")].find((element) => element.textContent === i18next.t("sidebar.pasteSystemFiles"));
            if (item === undefined) throw new Error("no menu");
            return item as HTMLElement;
        });
        await act(async () => {
            fireEvent.click(paste);
        });
        const name = await waitFor(() => inDialog("external-copy", '[data-field="name"]') as HTMLInputElement);
        fireEvent.change(name, { target: { value: "A.TXT" } });
        await confirmDialog();
        expect(toasts).toContain(`warn:${i18next.t("sidebar.externalCopyNameExists")}`);
        expect(commands.copyExternal).not.toHaveBeenCalled();
        fireEvent.change(name, { target: { value: "renamed.csv" } });
        fireEvent.click(inDialog("external-copy", '[data-field="open-after-copy"] input, input[type="checkbox"]')!);
        await confirmDialog();
        expect(commands.copyExternal).toHaveBeenCalledWith("/p", ["/tmp/x/data.csv"], "/p", "renamed.csv");
        await waitFor(() => expect(onOpenFile).toHaveBeenCalledWith("/p/renamed.csv", true));
    });

    it("copy files from elsewhere: a file chosen in the host's dialog goes through the copy dialog; a cancel opens none", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        const choose = async () => {
            fireEvent.contextMenu(screen.getByRole("tree"));
            const item = await waitFor(() => {
                const found = [...document.querySelectorAll(".ant-dropdown-menu-item")].find((element) => element.textContent === i18next.t("sidebar.copyFromElsewhere"));
                if (found === undefined) throw new Error("no menu");
                return found as HTMLElement;
            });
            await act(async () => {
                fireEvent.click(item);
            });
        };
        await choose();
        expect(commands.chooseExternalFile).toHaveBeenCalledTimes(1);
        expect(document.querySelector('[data-dialog="external-copy"]')).toBeNull();
        commands.chooseExternalFile.mockResolvedValue("/home/u/notes.txt");
        await choose();
        await waitFor(() => expect(inDialog("external-copy", '[data-field="name"]')).toBeTruthy());
        await confirmDialog();
        expect(commands.copyExternal).toHaveBeenCalledWith("/p", ["/home/u/notes.txt"], "/p", null);
    });

    it("a file's git history switches the sidebar to git and asks for that file's history", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        const asked: unknown[] = [];
        const listener = (event: Event) => asked.push((event as CustomEvent).detail);
        window.addEventListener("mivora:git-file-history-open", listener);
        try {
            fireEvent.contextMenu(row("/p/a.txt")!);
            const item = await waitFor(() => {
                const found = [...document.querySelectorAll(".ant-dropdown-menu-item")].find((element) => element.textContent === i18next.t("sidebar.gitFileHistoryMenu"));
                if (found === undefined) throw new Error("no menu");
                return found as HTMLElement;
            });
            await act(async () => {
                fireEvent.click(item);
            });
            expect(asked).toEqual([{ projectPath: "/p", path: "/p/a.txt" }]);
            expect(appStore.getState().sidebarSection).toBe("git");
        } finally {
            window.removeEventListener("mivora:git-file-history-open", listener);
        }
    });

    it("an empty system clipboard warns and opens no dialog", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        fireEvent.contextMenu(row("/p/a.txt"));
        const paste = await waitFor(() => {
            const item = [...document.querySelectorAll(".ant-dropdown-menu-item")].find((element) => element.textContent === i18next.t("sidebar.pasteSystemFiles"));
            if (item === undefined) throw new Error("no menu");
            return item as HTMLElement;
        });
        await act(async () => {
            fireEvent.click(paste);
        });
        expect(toasts).toContain(`warn:${i18next.t("sidebar.clipboardFilesEmpty")}`);
        expect(document.querySelector('[data-dialog="external-copy"]')).toBeNull();
    });
});

describe("dragging rows out of the tree", () => {
    it("hands the selected entries to a terminal as the agent-files drag data", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        fireEvent.click(row("/p/a.txt"));
        fireEvent.click(row("/p/src"), { ctrlKey: true });
        const transfer = new FakeDataTransfer();
        fireDrag(row("/p/a.txt"), "dragStart", transfer);
        expect(parseAgentFilesDrag(transfer.getData(AGENT_FILES_MIME))).toEqual({
            projectPath: "/p",
            entries: [
                { path: "/p/a.txt", kind: "file", name: "a.txt" },
                { path: "/p/src", kind: "directory", name: "src" },
            ],
        });
        // The tree takes no drop of its own rows.
        expect(fireDrag(row("/p/b.txt"), "dragOver", transfer)).toBe(false);
    });

    it("drags an unselected row alone", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/a.txt")).toBeTruthy());
        fireEvent.click(row("/p/a.txt"));
        const transfer = new FakeDataTransfer();
        fireDrag(row("/p/c.txt"), "dragStart", transfer);
        expect(parseAgentFilesDrag(transfer.getData(AGENT_FILES_MIME))?.entries.map((entry) => entry.path)).toEqual(["/p/c.txt"]);
    });
});

describe("the marquee and the row looks", () => {
    /** Rows 24 px tall from the tree's top at 0, in DOM order. */
    function layRowsOut() {
        const original = Element.prototype.getBoundingClientRect;
        Element.prototype.getBoundingClientRect = function (this: Element) {
            const rows = [...document.querySelectorAll("[role=treeitem]")];
            const index = rows.indexOf(this);
            const top = index < 0 ? 0 : index * 24;
            const height = index < 0 ? 480 : 24;
            return { left: 0, top, width: 200, height, right: 200, bottom: top + height, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
        };
        return () => {
            Element.prototype.getBoundingClientRect = original;
        };
    }

    it("selects the rows it crosses, adds to the selection with Ctrl, and Escape restores the previous one", async () => {
        const { commands } = project();
        renderExplorer(commands);
        await waitFor(() => expect(row("/p/c.txt")).toBeTruthy());
        const restore = layRowsOut();
        try {
            const tree = screen.getByRole("tree");
            fireEvent.click(row("/p/c.txt"));
            fireEvent.mouseDown(tree, { button: 0, clientX: 10, clientY: 30 });
            fireEvent.mouseMove(window, { clientX: 10, clientY: 60 });
            expect(selected()).toEqual(["/p/a.txt", "/p/b.txt"]);
            expect(document.querySelector('[data-marquee="true"]')).toBeTruthy();
            fireEvent.mouseUp(window);
            expect(document.querySelector('[data-marquee="true"]')).toBeNull();

            fireEvent.mouseDown(tree, { button: 0, clientX: 10, clientY: 80, ctrlKey: true });
            fireEvent.mouseMove(window, { clientX: 10, clientY: 90 });
            expect(selected()).toEqual(["/p/a.txt", "/p/b.txt", "/p/c.txt"]);
            fireEvent.keyDown(window, { key: "Escape" });
            expect(selected()).toEqual(["/p/a.txt", "/p/b.txt"]);
        } finally {
            restore();
        }
    });

    it("shows each changed file's git letter and an icon by type, muting ignored entries", async () => {
        const { tree, commands } = project();
        tree.set("/p", [...tree.get("/p")!, { ...dir("/p/node_modules"), ignored: true }]);
        renderExplorer(commands, [
            { path: "a.txt", oldPath: null, statusType: "modified", staged: false, insertions: 1, deletions: 0 },
            { path: "src/Notes.md", oldPath: null, statusType: "added", staged: true, insertions: 1, deletions: 0 },
        ]);
        await waitFor(() => expect(row("/p/node_modules")).toBeTruthy());
        expect(row("/p/a.txt").dataset.gitLetter).toBe("M");
        expect(row("/p/b.txt").dataset.gitLetter).toBeUndefined();
        const icon = row("/p/node_modules").querySelector("[data-icon-kind]") as HTMLElement;
        expect(icon.dataset.iconKind).toBe("folder-modules");
        expect(icon.style.color).not.toBe(((row("/p/src").querySelector("[data-icon-kind]") as HTMLElement).style.color));
        fireEvent.click(row("/p/src"));
        await waitFor(() => expect(row("/p/src/Notes.md")?.dataset.gitLetter).toBe("A"));
    });
});

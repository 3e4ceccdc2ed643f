import { describe, expect, it, vi } from "vitest";
import { FILE_WRITE_CONFLICT, type FileCommands, type ProjectFileStatus } from "./fileCommands";
import { FileDocument, FileDocumentRegistry, READ_ONLY_ERROR, fileDocumentKey } from "./fileDocument";

/** A one-file disk: the text, its encoding, a clock for the modification time, and gates that hold
 * a command until the test lets it go. */
function fakeDisk(initial = "hello") {
    const disk = { text: initial, encoding: "gbk", mtime: 1_000, readOnly: false, writes: [] as Array<{ content: string; expected: unknown }> };
    const gates: Array<{ name: string; open: () => void }> = [];
    let holding: string | null = null;
    const gate = async (name: string) => {
        if (holding !== name) return;
        holding = null;
        await new Promise<void>((resolve) => gates.push({ name, open: resolve }));
    };
    const status = (): ProjectFileStatus => ({ path: "/p/a.txt", name: "a.txt", kind: "text", readOnly: disk.readOnly, sizeBytes: disk.text.length, largeFile: false, modifiedAtMs: disk.mtime });
    const commands: FileCommands = {
        inspect: vi.fn(async () => {
            await gate("inspect");
            return status();
        }),
        readText: vi.fn(async () => {
            const snapshot = { ...status(), content: disk.text, encoding: disk.encoding };
            await gate("read");
            return snapshot;
        }),
        readImage: vi.fn(async () => "data:image/png;base64,"),
        readPdf: vi.fn(async () => new Uint8Array([37, 80, 68, 70])),
        write: vi.fn(async (_project, _path, content, encoding, expected) => {
            await gate("write");
            disk.writes.push({ content, expected });
            if (expected !== null && (expected.content !== disk.text || expected.encoding !== disk.encoding)) throw FILE_WRITE_CONFLICT;
            disk.text = content;
            disk.encoding = encoding;
            disk.mtime += 1;
        }),
    };
    return {
        disk,
        commands,
        /** The next call of `name` waits until released. */
        hold(name: string) {
            holding = name;
        },
        release(name: string) {
            const index = gates.findIndex((entry) => entry.name === name);
            gates.splice(index, 1)[0].open();
        },
        waiting: (name: string) => gates.some((entry) => entry.name === name),
    };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("FileDocument", () => {
    it("loads the text with its encoding, edits, and saves with the disk text as expected", async () => {
        const fs = fakeDisk("你好");
        const saved = vi.fn();
        const document = new FileDocument("/p", "/p/a.txt", fs.commands, saved);
        await document.load();
        expect(document.snapshot).toMatchObject({ loading: false, content: "你好", savedDiskContent: "你好", encoding: "gbk", conflict: false });
        document.edit("你好，世界");
        expect(document.dirty).toBe(true);
        expect(await document.save()).toBe(true);
        expect(fs.disk.writes).toEqual([{ content: "你好，世界", expected: { content: "你好", encoding: "gbk" } }]);
        expect(fs.disk).toMatchObject({ text: "你好，世界", encoding: "gbk" });
        expect(document.dirty).toBe(false);
        expect(saved).toHaveBeenCalledWith("/p", "/p/a.txt");
    });

    it("keeps escape characters as they are, in the editor and on disk", async () => {
        const fs = fakeDisk("\u001b[31mred\u001b[0m\n");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        expect(document.snapshot.content).toBe("\u001b[31mred\u001b[0m\n");
        document.edit("\u001b[31mred\u001b[0m\nmore\n");
        await document.save();
        expect(fs.disk.text).toBe("\u001b[31mred\u001b[0m\nmore\n");
    });

    it("drops a load's answer when the user typed while it ran", async () => {
        const fs = fakeDisk("old");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        fs.disk.text = "from disk";
        fs.hold("read");
        const loading = document.load(true);
        await flush();
        expect(fs.waiting("read")).toBe(true);
        document.edit("typed");
        fs.release("read");
        await loading;
        expect(document.snapshot.content).toBe("typed");
        expect(document.snapshot.savedContent).toBe("old");
    });

    it("reloads a clean document changed on disk, and marks a dirty one in conflict instead", async () => {
        const fs = fakeDisk("v1");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        await document.refresh();
        expect(fs.commands.readText).toHaveBeenCalledTimes(1); // unchanged time and size: nothing read
        fs.disk.text = "v2 outside";
        fs.disk.mtime += 5;
        await document.refresh();
        expect(document.snapshot.content).toBe("v2 outside");
        document.edit("mine");
        fs.disk.text = "v3 outside";
        fs.disk.mtime += 5;
        await document.refresh();
        expect(document.snapshot).toMatchObject({ conflict: true, content: "mine" });
        expect(await document.save()).toBe(false);
        expect(fs.disk.text).toBe("v3 outside");
    });

    it("never overwrites an append made between the check and the write; overwrite and reload resolve it", async () => {
        const fs = fakeDisk("line 1\n");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        document.edit("line 1\nmine\n");
        fs.hold("write");
        const saving = document.save();
        await vi.waitFor(() => expect(fs.waiting("write")).toBe(true));
        fs.disk.text = "line 1\nagent\n"; // the agent appends while the write is on its way (same time stamp)
        fs.release("write");
        expect(await saving).toBe(false);
        expect(document.snapshot).toMatchObject({ conflict: true, error: null, content: "line 1\nmine\n" });
        expect(fs.disk.text).toBe("line 1\nagent\n");
        // Overwrite: forced, the expected text is read afresh.
        expect(await document.save(true)).toBe(true);
        expect(fs.disk.text).toBe("line 1\nmine\n");
        expect(document.snapshot.conflict).toBe(false);
        // Reload after another outside change brings the disk text back.
        fs.disk.text = "theirs\n";
        fs.disk.mtime += 1;
        document.edit("unsaved");
        await document.discardChanges();
        expect(document.snapshot).toMatchObject({ content: "theirs\n", savedContent: "theirs\n", conflict: false });
    });

    it("refuses to save read-only files and reports the reason; pauses hold automatic saving", async () => {
        const fs = fakeDisk("x");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        document.edit("y");
        const release = document.pauseAutoSave();
        expect(await document.save()).toBe(false);
        release();
        fs.disk.readOnly = true;
        expect(await document.save()).toBe(false);
        expect(document.snapshot.error).toBe(READ_ONLY_ERROR);
        expect(fs.commands.write).not.toHaveBeenCalled();
    });

    it("saves again when typing continued during a save", async () => {
        const fs = fakeDisk("a");
        const document = new FileDocument("/p", "/p/a.txt", fs.commands);
        await document.load();
        document.edit("ab");
        fs.hold("write");
        const saving = document.save();
        await vi.waitFor(() => expect(fs.waiting("write")).toBe(true));
        document.edit("abc");
        fs.release("write");
        expect(await saving).toBe(true);
        expect(fs.disk.writes.map((write) => write.content)).toEqual(["ab", "abc"]);
        expect(document.dirty).toBe(false);
    });

    it("reads images and PDFs by their inspected kind, and shows errors", async () => {
        const fs = fakeDisk();
        fs.commands.inspect = vi.fn(async () => ({ path: "/p/a.png", name: "a.png", kind: "image" as const, readOnly: false, sizeBytes: 1, largeFile: false, modifiedAtMs: 1 }));
        const image = new FileDocument("/p", "/p/a.png", fs.commands);
        await image.load();
        expect(image.snapshot.imageSrc).toBe("data:image/png;base64,");
        fs.commands.inspect = vi.fn(async () => {
            throw "FILE_PREVIEW_TOO_LARGE:text:16";
        });
        const big = new FileDocument("/p", "/p/b.txt", fs.commands);
        await big.load();
        expect(big.snapshot).toMatchObject({ error: "FILE_PREVIEW_TOO_LARGE:text:16", loading: false, status: null });
    });
});

describe("FileDocumentRegistry", () => {
    function manualTimers() {
        const pending = new Map<number, () => void>();
        let next = 0;
        return {
            timers: { setTimeout: (callback: () => void) => (pending.set(++next, callback), next), clearTimeout: (handle: unknown) => pending.delete(handle as number) },
            fire() {
                const callbacks = [...pending.values()];
                pending.clear();
                callbacks.forEach((callback) => callback());
            },
            get size() {
                return pending.size;
            },
        };
    }

    it("shares one document per normalised key and drops it 30 s after the last lease, unless dirty", async () => {
        const fs = fakeDisk("x");
        const clock = manualTimers();
        const registry = new FileDocumentRegistry(fs.commands, undefined, clock.timers);
        const a = registry.lease("C:\\P\\", "C:\\P\\a.txt");
        const b = registry.lease("c:/p", "c:/p/a.txt");
        expect(b.document).toBe(a.document);
        expect(fileDocumentKey("/p/", "/p/A.txt")).not.toBe(fileDocumentKey("/p", "/p/a.txt"));
        await a.document.load();
        a.document.edit("dirty");
        a.release();
        b.release();
        clock.fire();
        expect(registry.all()).toHaveLength(1);
        expect(registry.unsaved()).toEqual([a.document]);
        await registry.saveAll();
        expect(registry.unsaved()).toEqual([]);
        clock.fire();
        expect(registry.all()).toHaveLength(0);
    });
});

import { beforeEach, describe, expect, it } from "vitest";
import {
    linkPetFile,
    NOT_READ_YET,
    PetFileOperations,
    readPetFileOnce,
    usePetFileState,
    writeLinkedPetFile,
    writeNewPetFile,
    type PetFileIo,
} from "./petFile";

/** An in-memory disk with the back end's write rule: a write carries what it expects to find. */
function fakeDisk() {
    const files = new Map<string, string>();
    const writes: string[] = [];
    let gate: Promise<void> | null = null;
    const io: PetFileIo = {
        async read(_folder, path) {
            if (gate !== null) await gate;
            const content = files.get(path);
            if (content === undefined) throw new Error(`No such file: ${path}`);
            return { content, encoding: "utf-8" };
        },
        async create(folder, name) {
            const path = `${folder}/${name}`;
            if (files.has(path)) throw new Error("exists");
            files.set(path, "");
        },
        async write(_folder, path, content, expected) {
            if (files.get(path) !== expected.content) throw new Error("file-write-conflict");
            files.set(path, content);
            writes.push(path);
        },
    };
    return { files, writes, io, hold: (until: Promise<void>) => (gate = until), release: () => (gate = null) };
}

const valid = (name: string) => JSON.stringify({ name, palette: { K: "#000" }, frames: { idle: [["K"]] } });

describe("the linked file", () => {
    let disk: ReturnType<typeof fakeDisk>;
    let linked: string | null;
    let configs: string[];
    const watch = () => readPetFileOnce({ io: disk.io, linkedPath: () => linked, onConfig: (config) => configs.push(config.name) });

    beforeEach(() => {
        disk = fakeDisk();
        linked = "/pets/pet.json";
        configs = [];
        linkPetFile(null);
    });

    it("a valid change replaces the figure, an invalid one keeps it and records the error", async () => {
        disk.files.set("/pets/pet.json", valid("one"));
        expect(await watch()).toBe(true);
        expect(configs).toEqual(["one"]);
        // Unchanged: nothing happens.
        expect(await watch()).toBe(false);
        disk.files.set("/pets/pet.json", JSON.stringify({ palette: { K: "#000" }, frames: { idle: [["KK", "K"]] } }));
        expect(await watch()).toBe(true);
        expect(configs).toEqual(["one"]);
        expect(usePetFileState.getState().error).toBe("frames.idle: frame rows must have equal widths (1–32).");
        disk.files.set("/pets/pet.json", valid("two"));
        await watch();
        expect(configs).toEqual(["one", "two"]);
        expect(usePetFileState.getState().error).toBeNull();
    });

    it("a vanished file is an error and the figure stays", async () => {
        await watch();
        expect(usePetFileState.getState().error).toMatch(/No such file/);
        expect(configs).toEqual([]);
    });

    it("a read that started before the link changed is discarded", async () => {
        disk.files.set("/pets/pet.json", valid("old"));
        let open!: () => void;
        disk.hold(new Promise<void>((resolve) => (open = resolve)));
        const pending = watch();
        await Promise.resolve();
        linked = "/pets/other.json";
        linkPetFile(linked);
        disk.release();
        open();
        expect(await pending).toBe(false);
        expect(configs).toEqual([]);
    });

    it("a save expects what was read: a file changed on disk since is not overwritten", async () => {
        disk.files.set("/pets/pet.json", valid("one"));
        await expect(writeLinkedPetFile(disk.io, "/pets/pet.json", valid("mine"))).rejects.toThrow(NOT_READ_YET);
        await watch();
        disk.files.set("/pets/pet.json", valid("agent"));
        await expect(writeLinkedPetFile(disk.io, "/pets/pet.json", valid("mine"))).rejects.toThrow("file-write-conflict");
        expect(disk.files.get("/pets/pet.json")).toBe(valid("agent"));
        await watch();
        await writeLinkedPetFile(disk.io, "/pets/pet.json", valid("mine"));
        expect(disk.files.get("/pets/pet.json")).toBe(valid("mine"));
        // The snapshot took the written text: the next watch read finds nothing new.
        expect(await watch()).toBe(false);
        // A draft made from that text, saved after the watch has shown someone else's change,
        // expects what it was made from and fails.
        const base = usePetFileState.getState().snapshot;
        disk.files.set("/pets/pet.json", valid("theirs"));
        await watch();
        await expect(writeLinkedPetFile(disk.io, "/pets/pet.json", valid("draft"), base)).rejects.toThrow("file-write-conflict");
        expect(disk.files.get("/pets/pet.json")).toBe(valid("theirs"));
    });

    it("an export creates a missing file and never replaces an existing guide", async () => {
        expect(await writeNewPetFile(disk.io, "/pets/new.json", valid("x"))).toBe(true);
        expect(disk.files.get("/pets/new.json")).toBe(valid("x"));
        disk.files.set("/pets/new.json.guide.md", "mine");
        expect(await writeNewPetFile(disk.io, "/pets/new.json.guide.md", "fresh", true)).toBe(false);
        expect(disk.files.get("/pets/new.json.guide.md")).toBe("mine");
        // Exporting over an existing file writes it with its own content as the expectation.
        expect(await writeNewPetFile(disk.io, "/pets/new.json", valid("y"))).toBe(true);
        expect(disk.files.get("/pets/new.json")).toBe(valid("y"));
    });
});

describe("page operations", () => {
    it("run one at a time, and a result after a newer start or a link change is stale", async () => {
        const operations = new PetFileOperations();
        let finish!: (value: string) => void;
        const applied: string[] = [];
        const first = operations.run(() => new Promise<string>((resolve) => (finish = resolve)), (value) => applied.push(value));
        expect(await operations.run(async () => "second", (value) => applied.push(value))).toBe("busy");
        operations.invalidate();
        finish("first");
        expect(await first).toBe("stale");
        expect(await operations.run(async () => "third", (value) => applied.push(value))).toBe("done");
        expect(applied).toEqual(["third"]);
    });
});

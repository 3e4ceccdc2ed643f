import { describe, expect, it } from "vitest";
import type { GitFileStatus } from "../git/gitStatusModel";
import { edgeScrollStep, externalCopyNewName, externalCopyProblem, marqueeSelection, rowsInBand } from "./explorerModel";
import { gitLettersByPath, iconKindFor } from "./explorerLooks";

describe("the external-copy dialog's checks", () => {
    const base = { destination: "/p/src", existingNames: ["Readme.md", "lib"] };
    it.each([
        ["no destination", { ...base, destination: "  ", sources: ["/x/a.txt"], name: "a.txt" }, "sidebar.externalCopyDestinationRequired"],
        ["a single source without a name", { ...base, sources: ["/x/a.txt"], name: " " }, "sidebar.externalCopyNameRequired"],
        ["a refused name", { ...base, sources: ["/x/a.txt"], name: "a:b" }, "sidebar.externalCopyInvalidName"],
        ["a new name the destination holds in another case", { ...base, sources: ["/x/a.txt"], name: "README.md" }, "sidebar.externalCopyNameExists"],
        ["the source's own name (the back end picks a free one)", { ...base, sources: ["/x/lib"], name: "lib" }, null],
        ["a free new name", { ...base, sources: ["/x/a.txt"], name: "b.txt" }, null],
        ["several sources take no name", { ...base, sources: ["/x/a", "/x/b"], name: "" }, null],
    ])("%s", (_name, input, problem) => {
        expect(externalCopyProblem(input)).toBe(problem);
    });

    it("sends a new name only for a single source that was renamed", () => {
        expect(externalCopyNewName(["/x/a.txt"], " b.txt ")).toBe("b.txt");
        expect(externalCopyNewName(["/x/a.txt"], "a.txt")).toBeNull();
        expect(externalCopyNewName(["/x/a.txt", "/x/b.txt"], "c.txt")).toBeNull();
    });
});

describe("the marquee", () => {
    const rows = ["/p/a", "/p/b", "/p/c", "/p/d"].map((path, index) => ({ path, top: index * 24, bottom: (index + 1) * 24 }));
    it("selects the rows it touches, dragged either way", () => {
        expect(rowsInBand(rows, 30, 50)).toEqual(["/p/b", "/p/c"]);
        expect(rowsInBand(rows, 50, 30)).toEqual(["/p/b", "/p/c"]);
        expect(rowsInBand(rows, 24, 24)).toEqual(["/p/b"]);
        expect(rowsInBand(rows, 200, 300)).toEqual([]);
    });

    it("replaces the selection, or adds to it with a modifier without repeating a path", () => {
        expect(marqueeSelection(["/p/x"], ["/p/a"], false)).toEqual(["/p/a"]);
        expect(marqueeSelection(["/p/x", "/p/a"], ["/p/a", "/p/b"], true)).toEqual(["/p/x", "/p/a", "/p/b"]);
    });

    it.each([
        [250, 0], [100, 0], [24, 0], [23, -4], [12, -9], [0, -14], [-40, -14], [476, 0], [477, 4], [500, 14], [560, 14],
    ])("scrolls %d px per frame at y %d in a tree from 0 to 500", (y, step) => {
        expect(edgeScrollStep(y, 0, 500)).toBe(step);
    });
});

describe("explorer row looks", () => {
    it.each([
        [{ name: "node_modules", kind: "directory" }, false, "folder-modules"],
        [{ name: ".git", kind: "directory" }, false, "folder-git"],
        [{ name: "other", kind: "directory" }, true, "folder-open"],
        [{ name: "other", kind: "directory" }, false, "folder"],
        [{ name: "package.json", kind: "file" }, false, "package"],
        [{ name: "Cargo.lock", kind: "file" }, false, "lock"],
        [{ name: "main.TS", kind: "file" }, false, "code"],
        [{ name: "notes.md", kind: "file" }, false, "markdown"],
        [{ name: "report.docx", kind: "file" }, false, "word"],
        [{ name: ".bashrc", kind: "file" }, false, "file"],
        [{ name: "noextension", kind: "file" }, false, "file"],
    ] as const)("%o (expanded %s) shows %s", (entry, expanded, kind) => {
        expect(iconKindFor(entry, expanded)).toBe(kind);
    });

    const status = (path: string, statusType: GitFileStatus["statusType"], staged: boolean): GitFileStatus => ({ path, oldPath: null, statusType, staged, insertions: null, deletions: null });

    it("gives each changed file one letter: a conflict first, then the working-tree change over the staged one", () => {
        const letters = gitLettersByPath("/p/", [
            status("src/a.ts", "added", true),
            status("src/a.ts", "modified", false),
            status("b.ts", "conflicted", false),
            status("b.ts", "modified", true),
            status("new.ts", "untracked", false),
            status("App.ts", "deleted", true),
        ]);
        expect([...letters].map(([path, look]) => [path, look.letter])).toEqual([
            ["/p/src/a.ts", "M"],
            ["/p/b.ts", "C"],
            ["/p/new.ts", "U"],
            ["/p/App.ts", "D"],
        ]);
        expect(letters.has("/p/app.ts")).toBe(false);
    });
});

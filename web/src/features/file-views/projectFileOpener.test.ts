import { describe, expect, it, vi } from "vitest";
import type { ProjectFileKind } from "./fileCommands";
import { createProjectFileOpener } from "./projectFileOpener";

function opener(kind: ProjectFileKind, current: string | null = "/p") {
    const deps = {
        inspect: vi.fn(async (_project: string, path: string) => ({ path, name: path.split("/").pop()!, kind, readOnly: false, sizeBytes: 1, largeFile: false, modifiedAtMs: 1 })),
        currentProjectPath: () => current,
        openFile: vi.fn(),
        navigate: vi.fn(),
        contextChanged: vi.fn(),
    };
    return { deps, open: createProjectFileOpener(deps) };
}

describe("opening a terminal link's project file", () => {
    it.each([
        ["a source file at its line and column", "text", "/p/src/a.c", 12, 5, true, [["/p/src/a.c", true]], [{ path: "/p/src/a.c", lineNumber: 12, startColumn: 5 }]],
        ["a source file without a line", "text", "/p/src/a.c", undefined, undefined, true, [["/p/src/a.c", true]], []],
        ["a PDF, as a preview", "pdf", "/p/doc.pdf", 3, undefined, true, [["/p/doc.pdf", false]], []],
        ["Markdown without a line, as a preview", "text", "/p/README.md", undefined, undefined, true, [["/p/README.md", false]], []],
        ["Markdown at a line, in the editor", "text", "/p/README.md", 8, undefined, true, [["/p/README.md", true]], [{ path: "/p/README.md", lineNumber: 8 }]],
        ["an image", "image", "/p/logo.png", undefined, undefined, true, [["/p/logo.png", true]], []],
        ["a Word document (binary, shown by the Office viewer)", "binary", "/p/spec.docx", undefined, undefined, true, [["/p/spec.docx", true]], []],
        ["another binary file, left to the system", "binary", "/p/tool.bin", 3, undefined, false, [], []],
    ] as const)("%s", async (_name, kind, path, line, column, handled, opened, navigations) => {
        const { deps, open } = opener(kind);
        const request: { projectPath: string; path: string; line?: number; column?: number } = { projectPath: "/p", path };
        if (line !== undefined) request.line = line;
        if (column !== undefined) request.column = column;
        expect(await open(request)).toBe(handled);
        expect(deps.openFile.mock.calls).toEqual(opened);
        expect(deps.navigate.mock.calls.map((call) => call[0])).toEqual(navigations);
    });

    it("opens nothing when the window switched project while the file was inspected", async () => {
        const { deps, open } = opener("text", "/q");
        expect(await open({ projectPath: "/p", path: "/p/a.c", line: 1 })).toBe(true);
        expect(deps.contextChanged).toHaveBeenCalledTimes(1);
        expect(deps.openFile).not.toHaveBeenCalled();
        expect(deps.navigate).not.toHaveBeenCalled();
    });
});

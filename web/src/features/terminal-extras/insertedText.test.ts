import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { agentPathText, clipboardImageReferenceText, droppedEntriesText, parseAgentFilesDrag, posixShellWord, type DroppedEntry } from "./insertedText";

describe("dropped paths for a POSIX shell", () => {
    it("reach bash as one literal argument each, and nothing in them runs", () => {
        const dir = mkdtempSync(path.join(tmpdir(), "mivora-drop-"));
        try {
            const canary = path.join(dir, "ran");
            const names = [
                `my file's "draft" $(touch ${canary}) \`touch ${canary}\`\nsecond line.txt`,
                `tab\there; touch ${canary} & | < > ( ) \\ * ? ~ !`,
                "plain.txt",
                "'",
                "\r\u001b[31m\u007f",
                "中文 文件.png",
            ];
            const entries: DroppedEntry[] = names.map((name) => ({ path: `/tmp/${name}`, kind: "file" }));
            const text = droppedEntriesText(entries, { kind: "shell" });
            // No raw control character, so no line break reaches the shell.
            expect(/[\u0000-\u001f\u007f]/.test(text)).toBe(false);
            const out = execFileSync("bash", ["--norc", "--noprofile", "-c", `printf '%s\\0' ${text}`], { cwd: dir });
            expect(out.toString("utf8").split("\0").slice(0, -1)).toEqual(entries.map((entry) => entry.path));
            expect(existsSync(canary)).toBe(false);
        } finally {
            rmSync(dir, { recursive: true, force: true });
        }
    });

    it("always single-quotes", () => {
        expect(posixShellWord("a")).toBe("'a'");
        expect(posixShellWord("it's")).toBe("'it'\\''s'");
        expect(posixShellWord("a\nb")).toBe("'a'$'\\012''b'");
    });
});

describe("dropped paths for agents", () => {
    const entries: DroppedEntry[] = [
        { path: "/work/app/src/", kind: "directory" },
        { path: "/work/app/my file.txt", kind: "file" },
    ];

    it.each([
        ["codex", `/work/app/src (directory) "/work/app/my file.txt"`],
        ["qoder", `/work/app/src (directory) "/work/app/my file.txt"`],
        ["claude", `@/work/app/src @"/work/app/my file.txt"`],
        ["opencode", `@/work/app/src @"/work/app/my file.txt"`],
        ["gemini", `/work/app/src "/work/app/my file.txt"`],
    ])("%s", (agentId, expected) => {
        expect(droppedEntriesText(entries, { kind: "agent", agentId })).toBe(expected);
    });

    it("control characters become spaces, backslashes slashes, a root keeps its slash", () => {
        expect(droppedEntriesText([{ path: "  C:\\work\\a\nb.txt  ", kind: "file" }], { kind: "agent", agentId: "codex" })).toBe(`"C:/work/a b.txt"`);
        expect(droppedEntriesText([{ path: "/", kind: "directory" }], { kind: "agent", agentId: "claude" })).toBe("@/");
        expect(agentPathText(`say "hi"`)).toBe(`"say \\"hi\\""`);
        expect(agentPathText("a$b")).toBe(`"a$b"`);
    });

    it("a saved screenshot is referenced between spaces", () => {
        expect(clipboardImageReferenceText("/c/terminal-paste-images/ab.png", "claude")).toBe(" @/c/terminal-paste-images/ab.png ");
        expect(clipboardImageReferenceText("/c/my shots/ab.png", "codex")).toBe(` "/c/my shots/ab.png" `);
    });
});

describe("the explorer's drag data", () => {
    it("keeps only files and folders with a path", () => {
        const data = JSON.stringify({
            type: "mivora-agent-files",
            projectPath: "/p",
            entries: [{ path: "/p/a", kind: "file" }, { path: "", kind: "file" }, { path: "/p/l", kind: "link" }, { path: "/p/d", kind: "directory", name: "d" }],
        });
        expect(parseAgentFilesDrag(data)).toEqual({ projectPath: "/p", entries: [{ path: "/p/a", kind: "file" }, { path: "/p/d", kind: "directory", name: "d" }] });
        expect(parseAgentFilesDrag(JSON.stringify({ type: "other", projectPath: "/p", entries: [] }))).toBeNull();
        expect(parseAgentFilesDrag("{")).toBeNull();
    });
});

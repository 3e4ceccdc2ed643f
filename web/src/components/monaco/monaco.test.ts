import { describe, expect, it } from "vitest";
import { changeRevealLine } from "./MonacoDiffEditor";
import { isMenuCommandEnabled, type EditorMenuState } from "./MonacoContextMenu";
import { diffViewState, saveDiffViewState, saveTextViewState, textViewState } from "./editorViewStates";
import { editorLanguageForPath, editorLanguageRegistrations } from "./monacoLanguages";
import { editorFontSize } from "./monacoSetup";
import { toMonacoTheme } from "./monacoThemes";
import { GrammarState, grammarTokensProvider } from "./shikiTokens";

describe("editor languages", () => {
    it.each([
        ["/p/src/App.TSX", "tsx", "TypeScript JSX"], ["C:\\p\\main.rs", "rust", "Rust"], ["/p/Makefile", "make", "Makefile"],
        ["/p/.env", "dotenv", "dotEnv"], ["/p/a.patch", "diff", "Diff"], ["/p/notes", "plaintext", "Plain Text"], ["/p/x.unknown", "plaintext", "Plain Text"],
        ["/p/CMakeLists.txt", "cmake", "CMake"], ["/p/a.h", "c", "C"],
    ])("%s → %s", (path, id, alias) => {
        expect(editorLanguageForPath(path)).toEqual({ id, alias });
    });

    it("registers every grammar with its first alias first, and no extension twice", () => {
        const seen = new Set<string>();
        for (const registration of editorLanguageRegistrations()) {
            expect(registration.aliases[1]).toBe(registration.id);
            for (const extension of registration.extensions) expect(editorLanguageForPath(`/p/x${extension}`).alias).toBe(registration.aliases[0]);
            for (const extension of registration.extensions) {
                expect(seen.has(extension), extension).toBe(false);
                seen.add(extension);
            }
        }
    });
});

describe("grammar tokens for the editor", () => {
    it("tokenises line by line, carrying the state across lines (a comment spanning two lines)", async () => {
        const provider = await grammarTokensProvider("typescript", { lineMs: 30_000, firstLineMs: 30_000 });
        expect(provider).not.toBeNull();
        const first = provider!.tokenize("/* open", provider!.getInitialState());
        const second = provider!.tokenize("still */ const x = 1;", first.endState);
        expect(first.tokens[0].scopes).toMatch(/^(comment|punctuation\.definition\.comment)/);
        const types = second.tokens.map((token) => token.scopes);
        expect(types[0]).toMatch(/comment/);
        expect(types.some((type) => type.startsWith("storage.type"))).toBe(true);
        expect(first.endState.equals(first.endState.clone())).toBe(true);
        expect(first.endState.equals(provider!.getInitialState())).toBe(false);
        expect(await grammarTokensProvider("no-such-grammar")).toBeNull();
    });

    it("compares states by their rule stacks", () => {
        const stack = { equals: (other: unknown) => other === stack };
        expect(new GrammarState(stack as never, false).equals(new GrammarState(stack as never, false))).toBe(true);
        expect(new GrammarState(null, true).equals(new GrammarState(null, false))).toBe(false);
    });
});

describe("editor themes", () => {
    it("turns plain scope selectors into rules and leaves descendant selectors out", () => {
        const theme = toMonacoTheme(
            {
                colors: { "editor.background": "#000000", "activityBar.background": "#111111" },
                tokenColors: [
                    { settings: { foreground: "#ffffff" } },
                    { scope: ["comment", "string.comment"], settings: { foreground: "#6a737d", fontStyle: "italic" } },
                    { scope: "keyword, storage", settings: { foreground: "#F97583" } },
                    { scope: "meta.embedded string", settings: { foreground: "#123456" } },
                ],
            },
            true,
        );
        expect(theme.base).toBe("vs-dark");
        expect(theme.rules).toEqual([
            { token: "", foreground: "ffffff" },
            { token: "comment", foreground: "6a737d", fontStyle: "italic" },
            { token: "string.comment", foreground: "6a737d", fontStyle: "italic" },
            { token: "keyword", foreground: "F97583" },
            { token: "storage", foreground: "F97583" },
        ]);
        expect(theme.colors).toEqual({ "editor.background": "#000000" });
    });
});

describe("editor helpers", () => {
    it("never uses a font below 13", () => {
        expect([editorFontSize(10), editorFontSize(16), editorFontSize(undefined), editorFontSize(Number.NaN)]).toEqual([13, 16, 14, 14]);
    });

    it("enables menu commands by the editor's state", () => {
        const base: EditorMenuState = { readOnly: false, hasSelection: false, canUndo: false, canRedo: true, hasContent: true, canSave: false };
        const enabled = (state: EditorMenuState) => (["undo", "redo", "cut", "copy", "paste", "selectAll", "save"] as const).filter((command) => isMenuCommandEnabled(command, state));
        expect(enabled(base)).toEqual(["redo", "paste", "selectAll"]);
        expect(enabled({ ...base, hasSelection: true, canUndo: true, canSave: true })).toEqual(["undo", "redo", "cut", "copy", "paste", "selectAll", "save"]);
        expect(enabled({ ...base, readOnly: true, hasSelection: true, hasContent: false })).toEqual(["copy"]);
    });

    it("reveals a change at its first modified line, a deletion at its original line", () => {
        expect(changeRevealLine({ originalStartLine: 4, originalEndLine: 5, modifiedStartLine: 6, modifiedEndLine: 6 })).toEqual({ side: "modified", line: 6 });
        expect(changeRevealLine({ originalStartLine: 4, originalEndLine: 5, modifiedStartLine: 3, modifiedEndLine: 0 })).toEqual({ side: "original", line: 4 });
    });

    it("restores a diff's position only for the same texts, a file's by path", () => {
        saveDiffViewState("tab", "a", "b", { top: 5 });
        expect(diffViewState("tab", "a", "b")).toEqual({ top: 5 });
        expect(diffViewState("tab", "a", "c")).toBeUndefined();
        saveTextViewState("/p/a.ts", { cursor: 3 });
        expect(textViewState("/p/a.ts")).toEqual({ cursor: 3 });
        expect(textViewState("/p/b.ts")).toBeUndefined();
    });
});

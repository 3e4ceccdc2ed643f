// What the status bar shows of the focused file tab: the editor's cursor, language, line ending
// and indentation, and the file's encoding. The file views write it; the status bar reads it.
import { create } from "zustand";
import type { EditorStatus } from "../../components/monaco/MonacoTextEditor";

export interface FileStatusEntry {
    editor: EditorStatus | null;
    encoding: string | null;
}

interface EditorStatusState {
    byTab: Record<string, FileStatusEntry>;
    set(tabId: string, patch: Partial<FileStatusEntry>): void;
    drop(tabId: string): void;
}

export const useEditorStatusStore = create<EditorStatusState>((set) => ({
    byTab: {},
    set: (tabId, patch) =>
        set((state) => {
            const base: FileStatusEntry = state.byTab[tabId] ?? { editor: null, encoding: null };
            return { byTab: { ...state.byTab, [tabId]: { ...base, ...patch } } };
        }),
    drop: (tabId) =>
        set((state) => {
            if (!(tabId in state.byTab)) return state;
            const { [tabId]: _dropped, ...rest } = state.byTab;
            return { byTab: rest };
        }),
}));

/** "Ln 3, Col 7  UTF-8  LF  Spaces: 2  TypeScript" as parts. */
export function fileStatusParts(entry: FileStatusEntry | undefined): string[] {
    if (entry === undefined) return [];
    const parts: string[] = [];
    const editor = entry.editor;
    if (editor !== null) parts.push(`Ln ${editor.line}, Col ${editor.column}`);
    if (entry.encoding !== null) parts.push(entry.encoding.toUpperCase());
    if (editor !== null) {
        parts.push(editor.lineEnding);
        parts.push(editor.insertSpaces ? `Spaces: ${editor.tabSize}` : `Tab Size: ${editor.tabSize}`);
        parts.push(editor.language);
    }
    return parts;
}

// The context menu's commands on an editor, and what the editor can do now.
import type * as Monaco from "monaco-editor";
import type { EditorMenuCommand, EditorMenuState } from "./MonacoContextMenu";

type AnyEditor = Monaco.editor.ICodeEditor;

export function menuStateOf(editor: AnyEditor, readOnly: boolean, canSave: boolean): EditorMenuState {
    const model = editor.getModel();
    const selections = editor.getSelections() ?? [];
    const history = model as unknown as { canUndo?: () => boolean; canRedo?: () => boolean } | null;
    return {
        readOnly,
        hasSelection: selections.some((selection) => !selection.isEmpty()),
        canUndo: history?.canUndo?.() ?? true,
        canRedo: history?.canRedo?.() ?? true,
        hasContent: (model?.getValueLength() ?? 0) > 0,
        canSave,
    };
}

export async function runMenuCommand(editor: AnyEditor, command: EditorMenuCommand): Promise<void> {
    editor.focus();
    switch (command) {
        case "undo":
            editor.trigger("menu", "undo", null);
            return;
        case "redo":
            editor.trigger("menu", "redo", null);
            return;
        case "selectAll":
            editor.trigger("menu", "editor.action.selectAll", null);
            return;
        case "copy":
        case "cut": {
            const model = editor.getModel();
            const selections = (editor.getSelections() ?? []).filter((selection) => !selection.isEmpty());
            if (model === null || selections.length === 0) return;
            const text = selections.map((selection) => model.getValueInRange(selection)).join(model.getEOL());
            await navigator.clipboard.writeText(text);
            if (command === "cut") editor.executeEdits("menu", selections.map((range) => ({ range, text: "" })));
            return;
        }
        case "paste": {
            const text = await navigator.clipboard.readText();
            const selections = editor.getSelections() ?? [];
            editor.executeEdits("menu", selections.map((range) => ({ range, text, forceMoveMarkers: true })));
            return;
        }
        case "save":
            return;
    }
}

// A read-only diff of two texts (the original never editable), side by side or inline. The host
// drives change navigation through the handle; the first change is revealed once the first diff
// of new texts is computed. The position is kept per `viewStateKey` while the texts are unchanged.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import type * as Monaco from "monaco-editor";
import { editorLanguageForPath } from "./monacoLanguages";
import { editorFontSize, editorThemeName, loadMonaco } from "./monacoSetup";
import { diffViewState, saveDiffViewState } from "./editorViewStates";
import "./monaco.css";

export interface DiffChange {
    originalStartLine: number;
    originalEndLine: number;
    modifiedStartLine: number;
    modifiedEndLine: number;
}

export interface MonacoDiffEditorHandle {
    /** Reveals change `index` (0-based) centred: at its first modified line, else its original line. */
    revealChange(index: number): void;
}

export interface MonacoDiffEditorProps {
    path: string;
    original: string;
    modified: string;
    sideBySide?: boolean;
    dark: boolean;
    fontSize?: number;
    viewStateKey?: string;
    onChanges?: (changes: DiffChange[]) => void;
    className?: string;
}

let diffCounter = 0;

/** The line a change is revealed at: its first modified line, else (a pure deletion) its original line. */
export function changeRevealLine(change: DiffChange): { side: "modified" | "original"; line: number } {
    if (change.modifiedEndLine >= change.modifiedStartLine && change.modifiedStartLine > 0) return { side: "modified", line: change.modifiedStartLine };
    return { side: "original", line: Math.max(1, change.originalStartLine) };
}

export const MonacoDiffEditor = forwardRef<MonacoDiffEditorHandle, MonacoDiffEditorProps>(function MonacoDiffEditor(props, ref) {
    const host = useRef<HTMLDivElement>(null);
    const editorRef = useRef<Monaco.editor.IStandaloneDiffEditor | null>(null);
    const monacoRef = useRef<typeof Monaco | null>(null);
    const changesRef = useRef<DiffChange[]>([]);
    const latest = useRef(props);
    latest.current = props;
    const [ready, setReady] = useState(false);
    const [failure, setFailure] = useState<string | null>(null);

    useImperativeHandle(ref, () => ({
        revealChange(index) {
            const editor = editorRef.current;
            const change = changesRef.current[index];
            if (!editor || !change) return;
            const target = changeRevealLine(change);
            const side = target.side === "modified" ? editor.getModifiedEditor() : editor.getOriginalEditor();
            side.revealLineInCenter(target.line);
            side.setPosition({ lineNumber: target.line, column: 1 });
        },
    }));

    useEffect(() => {
        let disposed = false;
        const disposables: Monaco.IDisposable[] = [];
        const id = ++diffCounter;
        let editor: Monaco.editor.IStandaloneDiffEditor | null = null;
        const models: Monaco.editor.ITextModel[] = [];
        loadMonaco().then(
            (monaco) => {
                if (disposed || host.current === null) return;
                monacoRef.current = monaco;
                const initial = latest.current;
                editor = monaco.editor.createDiffEditor(host.current, {
                    automaticLayout: true,
                    readOnly: true,
                    originalEditable: false,
                    renderSideBySide: initial.sideBySide !== false,
                    minimap: { enabled: false },
                    contextmenu: false,
                    renderControlCharacters: true,
                    smoothScrolling: true,
                    fontSize: editorFontSize(initial.fontSize),
                    padding: { top: 12, bottom: 12 },
                    theme: editorThemeName(initial.dark),
                    scrollBeyondLastLine: false,
                });
                editorRef.current = editor;
                const language = editorLanguageForPath(initial.path).id;
                const path = initial.path.replace(/\\/g, "/");
                const original = monaco.editor.createModel(initial.original, language, monaco.Uri.from({ scheme: "diff-original", path: path.startsWith("/") ? path : `/${path}`, query: `mivora-diff=${id}` }));
                const modified = monaco.editor.createModel(initial.modified, language, monaco.Uri.from({ scheme: "diff-modified", path: path.startsWith("/") ? path : `/${path}`, query: `mivora-diff=${id}` }));
                models.push(original, modified);
                editor.setModel({ original, modified });
                let first = true;
                const current = editor;
                disposables.push(
                    current.onDidUpdateDiff(() => {
                        const changes = (current.getLineChanges() ?? []).map((change) => ({
                            originalStartLine: change.originalStartLineNumber,
                            originalEndLine: change.originalEndLineNumber,
                            modifiedStartLine: change.modifiedStartLineNumber,
                            modifiedEndLine: change.modifiedEndLineNumber,
                        }));
                        changesRef.current = changes;
                        latest.current.onChanges?.(changes);
                        if (first) {
                            first = false;
                            const key = latest.current.viewStateKey;
                            const stored = key === undefined ? undefined : diffViewState(key, original.getValue(), modified.getValue());
                            if (stored !== undefined) current.restoreViewState(stored as Monaco.editor.IDiffEditorViewState);
                            else if (changes.length > 0) {
                                const target = changeRevealLine(changes[0]);
                                (target.side === "modified" ? current.getModifiedEditor() : current.getOriginalEditor()).revealLineInCenter(target.line);
                            }
                        }
                    }),
                );
                setReady(true);
            },
            (error: unknown) => {
                if (!disposed) setFailure(error instanceof Error ? error.message : String(error));
            },
        );
        return () => {
            disposed = true;
            if (editor !== null) {
                const key = latest.current.viewStateKey;
                if (key !== undefined && models.length === 2) saveDiffViewState(key, models[0].getValue(), models[1].getValue(), editor.saveViewState());
                editor.dispose();
            }
            for (const disposable of disposables) disposable.dispose();
            for (const model of models) model.dispose();
            editorRef.current = null;
        };
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);

    useEffect(() => {
        const model = editorRef.current?.getModel();
        if (!ready || !model) return;
        if (model.original.getValue() !== props.original) model.original.setValue(props.original);
        if (model.modified.getValue() !== props.modified) model.modified.setValue(props.modified);
    }, [props.original, props.modified, ready]);

    useEffect(() => {
        editorRef.current?.updateOptions({ renderSideBySide: props.sideBySide !== false, fontSize: editorFontSize(props.fontSize) });
    }, [props.sideBySide, props.fontSize, ready]);

    useEffect(() => {
        if (ready) monacoRef.current?.editor.setTheme(editorThemeName(props.dark));
    }, [props.dark, ready]);

    return (
        <div className={["app-monaco-diff", props.className].filter(Boolean).join(" ")} data-ready={ready ? "true" : undefined}>
            <div ref={host} className="app-monaco-host" />
            {failure !== null && <div className="app-monaco-failure" role="alert">{failure}</div>}
        </div>
    );
});

export default MonacoDiffEditor;

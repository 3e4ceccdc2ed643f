// A text editor over one document. Each view has its own model (the file path with a per-view
// query), so two views of one file keep their own undo and cursor; the file's view state is kept
// per path and restored when the file opens again, unless a range is to be revealed. Control
// characters (terminal escapes) are drawn visibly and are never removed from the text.
import { useEffect, useRef, useState, type ReactNode } from "react";
import type * as Monaco from "monaco-editor";
import { editorLanguageForPath } from "./monacoLanguages";
import { MonacoContextMenu, type EditorMenuCommand, type EditorMenuState } from "./MonacoContextMenu";
import { editorFontSize, editorThemeName, loadMonaco } from "./monacoSetup";
import { saveTextViewState, textViewState } from "./editorViewStates";
import { runMenuCommand, menuStateOf } from "./editorCommands";
import "./monaco.css";

export interface EditorStatus {
    line: number;
    column: number;
    language: string;
    lineEnding: "CRLF" | "LF";
    tabSize: number;
    insertSpaces: boolean;
}

export interface EditorRange {
    startLine: number;
    startColumn?: number;
    endLine?: number;
    endColumn?: number;
}

export interface MonacoTextEditorProps {
    /** The file the text belongs to: names the model and picks the grammar. */
    path: string;
    value: string;
    onChange?: (value: string) => void;
    readOnly?: boolean;
    dark: boolean;
    fontSize?: number;
    /** Whether Ctrl+S and the menu's Save may save now. */
    canSave?: boolean;
    onSave?: () => void;
    onStatus?: (status: EditorStatus) => void;
    revealRange?: EditorRange | null;
    /** Items the host adds to the context menu, given the editor's current selection. */
    contextMenuExtra?: (editor: Monaco.editor.IStandaloneCodeEditor, close: () => void) => ReactNode;
    onEditor?: (editor: Monaco.editor.IStandaloneCodeEditor | null) => void;
    className?: string;
}

let viewCounter = 0;

export function editorModelUri(monaco: typeof Monaco, path: string, viewId: number): Monaco.Uri {
    const normalized = path.replace(/\\/g, "/");
    return monaco.Uri.from({ scheme: "file", path: normalized.startsWith("/") ? normalized : `/${normalized}`, query: `mivora-editor=${viewId}` });
}

export function MonacoTextEditor(props: MonacoTextEditorProps) {
    const host = useRef<HTMLDivElement>(null);
    const editorRef = useRef<Monaco.editor.IStandaloneCodeEditor | null>(null);
    const monacoRef = useRef<typeof Monaco | null>(null);
    const latest = useRef(props);
    latest.current = props;
    const applyingValue = useRef(false);
    const [menu, setMenu] = useState<{ x: number; y: number; state: EditorMenuState } | null>(null);
    const [ready, setReady] = useState(false);
    const [failure, setFailure] = useState<string | null>(null);

    useEffect(() => {
        let disposed = false;
        const disposables: Monaco.IDisposable[] = [];
        const viewId = ++viewCounter;
        let editor: Monaco.editor.IStandaloneCodeEditor | null = null;
        let model: Monaco.editor.ITextModel | null = null;
        loadMonaco().then(
            (monaco) => {
                if (disposed || host.current === null) return;
                monacoRef.current = monaco;
                const initial = latest.current;
                const language = editorLanguageForPath(initial.path);
                model = monaco.editor.createModel(initial.value, language.id, editorModelUri(monaco, initial.path, viewId));
                model.updateOptions({ tabSize: 2, insertSpaces: true });
                editor = monaco.editor.create(host.current, {
                    model,
                    automaticLayout: true,
                    minimap: { enabled: false },
                    contextmenu: false,
                    wordWrap: "off",
                    smoothScrolling: true,
                    renderWhitespace: "selection",
                    renderControlCharacters: true,
                    lineNumbers: "on",
                    tabSize: 2,
                    insertSpaces: true,
                    detectIndentation: false,
                    fontSize: editorFontSize(initial.fontSize),
                    padding: { top: 12, bottom: 12 },
                    readOnly: initial.readOnly === true,
                    theme: editorThemeName(initial.dark),
                    scrollBeyondLastLine: false,
                });
                editorRef.current = editor;
                const current = editor;
                const currentModel = model;
                const report = () => {
                    const position = current.getPosition();
                    const options = currentModel.getOptions();
                    latest.current.onStatus?.({
                        line: position?.lineNumber ?? 1,
                        column: position?.column ?? 1,
                        language: language.alias,
                        lineEnding: currentModel.getEOL() === "\r\n" ? "CRLF" : "LF",
                        tabSize: options.tabSize,
                        insertSpaces: options.insertSpaces,
                    });
                };
                disposables.push(
                    currentModel.onDidChangeContent(() => {
                        if (!applyingValue.current) latest.current.onChange?.(currentModel.getValue());
                        report();
                    }),
                    current.onDidChangeCursorPosition(report),
                    current.onDidFocusEditorText(report),
                    current.onContextMenu((event) => {
                        event.event.preventDefault();
                        setMenu({ x: event.event.posx, y: event.event.posy, state: menuStateOf(current, latest.current.readOnly === true, latest.current.canSave === true) });
                    }),
                );
                current.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => {
                    if (latest.current.canSave) latest.current.onSave?.();
                });
                const range = initial.revealRange;
                const stored = textViewState(initial.path);
                if (range) revealEditorRange(current, range);
                else if (stored !== undefined) current.restoreViewState(stored as Monaco.editor.ICodeEditorViewState);
                latest.current.onEditor?.(current);
                report();
                setReady(true);
            },
            (error: unknown) => {
                if (!disposed) setFailure(error instanceof Error ? error.message : String(error));
            },
        );
        return () => {
            disposed = true;
            if (editor !== null) {
                saveTextViewState(latest.current.path, editor.saveViewState());
                latest.current.onEditor?.(null);
                editor.dispose();
            }
            for (const disposable of disposables) disposable.dispose();
            model?.dispose();
            editorRef.current = null;
        };
        // One editor per mount: the host keys the view by file, so a new path gets a new editor.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);

    // A text the host changed (a load from disk) goes in as one undoable edit.
    useEffect(() => {
        const editor = editorRef.current;
        const model = editor?.getModel();
        if (!ready || !editor || !model || model.getValue() === props.value) return;
        applyingValue.current = true;
        try {
            model.pushEditOperations(editor.getSelections() ?? [], [{ range: model.getFullModelRange(), text: props.value }], () => null);
        } finally {
            applyingValue.current = false;
        }
    }, [props.value, ready]);

    useEffect(() => {
        editorRef.current?.updateOptions({ readOnly: props.readOnly === true, fontSize: editorFontSize(props.fontSize) });
    }, [props.readOnly, props.fontSize, ready]);

    useEffect(() => {
        if (ready) monacoRef.current?.editor.setTheme(editorThemeName(props.dark));
    }, [props.dark, ready]);

    useEffect(() => {
        if (ready && props.revealRange && editorRef.current) revealEditorRange(editorRef.current, props.revealRange);
    }, [props.revealRange, ready]);

    const closeMenu = () => setMenu(null);
    return (
        <div className={["app-monaco-editor", props.className].filter(Boolean).join(" ")} data-ready={ready ? "true" : undefined}>
            <div ref={host} className="app-monaco-host" />
            {failure !== null && <div className="app-monaco-failure" role="alert">{failure}</div>}
            {menu !== null && editorRef.current !== null && (
                <MonacoContextMenu
                    x={menu.x}
                    y={menu.y}
                    state={menu.state}
                    onClose={closeMenu}
                    onCommand={(command: EditorMenuCommand) => {
                        const editor = editorRef.current;
                        if (editor === null) return;
                        if (command === "save") latest.current.onSave?.();
                        else void runMenuCommand(editor, command);
                    }}
                    extra={props.contextMenuExtra?.(editorRef.current, closeMenu)}
                />
            )}
        </div>
    );
}

export function revealEditorRange(editor: Monaco.editor.ICodeEditor, range: EditorRange): void {
    const selection = {
        startLineNumber: range.startLine,
        startColumn: range.startColumn ?? 1,
        endLineNumber: range.endLine ?? range.startLine,
        endColumn: range.endColumn ?? range.startColumn ?? 1,
    };
    editor.setSelection(selection);
    editor.revealRangeInCenter(selection);
    editor.focus();
}

export default MonacoTextEditor;

// Types of monacoEditorCore.js: the editor API.
export * from "monaco-editor";

// Loads the editor on first use and sets it up once: its worker through Vite's worker bundling
// (the page's policy allows workers from the page's own origin), the languages with their grammar
// token providers (each grammar loads when a model of that language first appears) and the themes.
import type * as Monaco from "monaco-editor";
import { editorLanguageRegistrations } from "./monacoLanguages";
import { EDITOR_THEME_DARK, EDITOR_THEME_LIGHT, loadEditorThemes } from "./monacoThemes";
import { grammarTokensProvider } from "./shikiTokens";

export type MonacoApi = typeof Monaco;

let loading: Promise<MonacoApi> | null = null;

async function setUp(): Promise<MonacoApi> {
    const [monaco, worker, themes] = await Promise.all([
        import("./monacoEditorCore.js"),
        import("monaco-editor/editor/editor.worker.js?worker"),
        loadEditorThemes(),
    ]);
    const EditorWorker = worker.default;
    (self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
        getWorker: () => new EditorWorker(),
    };
    for (const registration of editorLanguageRegistrations()) {
        monaco.languages.register(registration);
        monaco.languages.onLanguage(registration.id, () => {
            void grammarTokensProvider(registration.id).then((provider) => {
                if (provider !== null) monaco.languages.setTokensProvider(registration.id, provider as unknown as Monaco.languages.TokensProvider);
            });
        });
    }
    monaco.editor.defineTheme(EDITOR_THEME_DARK, themes.dark as Monaco.editor.IStandaloneThemeData);
    monaco.editor.defineTheme(EDITOR_THEME_LIGHT, themes.light as Monaco.editor.IStandaloneThemeData);
    return monaco;
}

/** The editor API, set up; the first call loads it. */
export function loadMonaco(): Promise<MonacoApi> {
    loading ??= setUp().catch((error: unknown) => {
        loading = null;
        throw error;
    });
    return loading;
}

export function editorThemeName(dark: boolean): string {
    return dark ? EDITOR_THEME_DARK : EDITOR_THEME_LIGHT;
}

/** The font size the editors use: the setting, but never below 13. */
export function editorFontSize(setting: number | undefined): number {
    return Math.max(13, Number.isFinite(setting) ? Math.round(setting as number) : 14);
}

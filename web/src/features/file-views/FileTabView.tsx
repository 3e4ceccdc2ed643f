// A file tab's content: the file view with the window's theme and font, its dirty mark on the
// tab, its editor status in the status bar, and project links opening further tabs.
import { useEffect } from "react";
import { useAppStore } from "../../app/appStores";
import { effectiveThemeId, THEMES } from "../../theme/themes";
import { usePrefersDark } from "../../theme/systemPreferences";
import { invoke } from "../../bridge";
import { FileDocumentView, type SideTaskRequest } from "./FileDocumentView";
import { fileDocuments } from "./documents";
import { useEditorStatusStore } from "./editorStatusStore";

export interface FileTabViewProps {
    tabId: string;
    projectPath: string;
    path: string;
    shown: boolean;
    onDirtyChange(dirty: boolean): void;
    onKeep(): void;
    onOpenFile(path: string): void;
    onRevealInExplorer?(path: string): void;
    onStartSideTask?(request: SideTaskRequest): Promise<boolean>;
}

export function useDarkTheme(): boolean {
    const prefersDark = usePrefersDark();
    const lightTheme = useAppStore((state) => state.lightTheme);
    const darkTheme = useAppStore((state) => state.darkTheme);
    const themeCategory = useAppStore((state) => state.themeCategory);
    return THEMES[effectiveThemeId({ lightTheme, darkTheme, themeCategory }, prefersDark)].kind === "dark";
}

export function FileTabView(props: FileTabViewProps) {
    const dark = useDarkTheme();
    const fontSize = useAppStore((state) => state.editorFontSize);
    const setStatus = useEditorStatusStore((state) => state.set);
    const dropStatus = useEditorStatusStore((state) => state.drop);
    const { tabId } = props;

    useEffect(() => {
        const document = fileDocuments.get(props.projectPath, props.path);
        const update = () => setStatus(tabId, { encoding: document?.snapshot.status?.kind === "text" ? document.snapshot.encoding : null });
        update();
        const stop = document?.subscribe(update);
        return () => {
            stop?.();
            dropStatus(tabId);
        };
    }, [tabId, props.projectPath, props.path, setStatus, dropStatus]);

    return (
        <FileDocumentView
            projectPath={props.projectPath}
            path={props.path}
            active={props.shown}
            dark={dark}
            fontSize={fontSize}
            onDirtyChange={props.onDirtyChange}
            onTyped={props.onKeep}
            onOpenProjectPath={props.onOpenFile}
            onOpenExternalLink={(url) => void invoke("plugin:opener|open_url", { url }).catch(() => undefined)}
            onEditorStatus={(status) => setStatus(tabId, { editor: status })}
            onRevealInExplorer={props.onRevealInExplorer}
            onStartSideTask={props.onStartSideTask}
        />
    );
}

export default FileTabView;

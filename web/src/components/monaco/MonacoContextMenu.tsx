// The editors' own context menu (the built-in one is off): editing commands with their shortcuts,
// enabled by what the editor can do now, plus items the host adds (rendered after a divider).
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface EditorMenuState {
    readOnly: boolean;
    hasSelection: boolean;
    canUndo: boolean;
    canRedo: boolean;
    hasContent: boolean;
    canSave: boolean;
}

export type EditorMenuCommand = "undo" | "redo" | "cut" | "copy" | "paste" | "selectAll" | "save";

const COMMANDS: Array<[EditorMenuCommand, string]> = [
    ["undo", "Ctrl+Z"], ["redo", "Ctrl+Y"], ["cut", "Ctrl+X"], ["copy", "Ctrl+C"], ["paste", "Ctrl+V"], ["selectAll", "Ctrl+A"], ["save", "Ctrl+S"],
];

/** Whether a command is enabled in this state. */
export function isMenuCommandEnabled(command: EditorMenuCommand, state: EditorMenuState): boolean {
    switch (command) {
        case "undo":
            return !state.readOnly && state.canUndo;
        case "redo":
            return !state.readOnly && state.canRedo;
        case "cut":
            return !state.readOnly && state.hasSelection;
        case "copy":
            return state.hasSelection;
        case "paste":
            return !state.readOnly;
        case "selectAll":
            return state.hasContent;
        case "save":
            return state.canSave;
    }
}

interface Props {
    x: number;
    y: number;
    state: EditorMenuState;
    commands?: EditorMenuCommand[];
    onCommand: (command: EditorMenuCommand) => void;
    onClose: () => void;
    extra?: ReactNode;
}

export function MonacoContextMenu({ x, y, state, commands, onCommand, onClose, extra }: Props) {
    const { t } = useTranslation();
    const menu = useRef<HTMLDivElement>(null);
    const [position, setPosition] = useState({ left: x, top: y });

    useLayoutEffect(() => {
        const element = menu.current;
        if (element === null) return;
        const rect = element.getBoundingClientRect();
        setPosition({ left: Math.max(0, Math.min(x, window.innerWidth - rect.width - 4)), top: Math.max(0, Math.min(y, window.innerHeight - rect.height - 4)) });
    }, [x, y]);

    useEffect(() => {
        const close = (event: Event) => {
            if (event instanceof KeyboardEvent && event.key !== "Escape") return;
            if (event.type === "mousedown" && menu.current?.contains(event.target as Node)) return;
            onClose();
        };
        window.addEventListener("mousedown", close, true);
        window.addEventListener("keydown", close, true);
        window.addEventListener("blur", close);
        return () => {
            window.removeEventListener("mousedown", close, true);
            window.removeEventListener("keydown", close, true);
            window.removeEventListener("blur", close);
        };
    }, [onClose]);

    const shown = COMMANDS.filter(([command]) => commands === undefined || commands.includes(command));
    return (
        <div ref={menu} className="app-editor-context-menu" role="menu" style={position} onContextMenu={(event) => event.preventDefault()}>
            {shown.map(([command, keys]) => (
                <button
                    key={command}
                    type="button"
                    role="menuitem"
                    disabled={!isMenuCommandEnabled(command, state)}
                    onMouseDown={(event) => event.preventDefault()}
                    onClick={() => {
                        onClose();
                        onCommand(command);
                    }}
                >
                    <span>{t(`editorContextMenu.${command}`)}</span>
                    <kbd>{keys}</kbd>
                </button>
            ))}
            {extra !== undefined && <div className="app-editor-context-menu-divider" />}
            {extra}
        </div>
    );
}

// The side question composer over a selection (editor text or terminal output): the question (at
// most 4,000 characters, with a counter; Ctrl+Enter sends), quick questions that fill it in, and
// what the context holds (its lines, whether it was cut, whether it may hold a secret). With
// `confirmSecret`, a context that may hold a secret is sent only once the user confirmed it. A send
// while one is under way is ignored.
import { Alert, Button, Input, Modal } from "antd";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { SideQuestionContext } from "../terminal-extras/sideQuestionContext";
import type { EditorSelectionContext } from "./editorSideQuestion";

export const SIDE_QUESTION_MAX_LENGTH = 4_000;
/** The editor's quick questions; each key's text is the button, the key + "Question" its question. */
export const EDITOR_SIDE_QUESTION_PRESETS = ["sidebar.sideQuestionPresetExplain", "sidebar.sideQuestionPresetReview", "sidebar.sideQuestionPresetChange", "sidebar.sideQuestionPresetRelated"] as const;

export interface SideQuestionComposerProps {
    context: SideQuestionContext;
    agentName: string;
    /** What the context is, shown above the question (by default the editor selection's file and lines). */
    contextLabel?: string;
    presets?: readonly string[];
    /** Ask before sending a context that may hold a secret. */
    confirmSecret?: boolean;
    onSend(question: string): Promise<void>;
    onClose(): void;
}

function editorContextLabel(t: (key: string, options?: Record<string, unknown>) => string, context: SideQuestionContext): string {
    const editor = context as Partial<EditorSelectionContext>;
    if (editor.filePath === undefined) return "";
    const name = editor.filePath.split(/[\\/]/).pop() ?? editor.filePath;
    return t("sidebar.sideQuestionContext", { file: name, start: editor.startLine, end: editor.endLine, count: context.lineCount });
}

/** Asks whether a context that may hold a secret goes to the agent. */
function confirmSecretSend(t: (key: string) => string): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({
            title: t("terminal.sensitiveSideQuestionTitle"),
            okText: t("terminal.sendToAgent"),
            cancelText: t("sidebar.cancel"),
            okButtonProps: { "data-action": "side-question-confirm-secret" } as Record<string, string>,
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
        });
    });
}

export function SideQuestionComposer({ context, agentName, contextLabel, presets = EDITOR_SIDE_QUESTION_PRESETS, confirmSecret = false, onSend, onClose }: SideQuestionComposerProps) {
    const { t } = useTranslation();
    const [question, setQuestion] = useState("");
    const [sending, setSending] = useState(false);
    const dispatching = useRef(false);
    const editor = context as Partial<EditorSelectionContext>;
    const label = contextLabel ?? editorContextLabel(t, context);

    const send = async () => {
        if (dispatching.current || question.trim() === "") return;
        dispatching.current = true;
        setSending(true);
        try {
            if (confirmSecret && context.potentialSecret && !(await confirmSecretSend(t))) return;
            await onSend(question);
        } finally {
            dispatching.current = false;
            setSending(false);
        }
    };

    return (
        <Modal
            open
            width={640}
            title={`${t("terminal.askInSidebar")} · ${agentName}`}
            okText={t("terminal.sendToAgent")}
            cancelText={t("sidebar.cancel")}
            okButtonProps={{ disabled: question.trim() === "", loading: sending }}
            onOk={() => void send()}
            onCancel={onClose}
            destroyOnHidden
        >
            <div className="app-side-question" data-dialog="side-question">
                <div className="app-side-question-context" data-context-lines={editor.startLine === undefined ? String(context.lineCount) : `${editor.startLine}-${editor.endLine}`}>
                    {label}
                </div>
                {context.truncated && <Alert type="info" showIcon data-warning="truncated" message={t("terminal.sideQuestionTruncated")} />}
                {context.potentialSecret && <Alert type="warning" showIcon data-warning="secret" message={t("terminal.sensitiveSideQuestionTitle")} />}
                <div className="app-side-question-presets">
                    {presets.map((key) => (
                        <Button key={key} size="small" data-preset={key} onClick={() => setQuestion(t(`${key}Question`))}>
                            {t(key)}
                        </Button>
                    ))}
                </div>
                <Input.TextArea
                    autoFocus
                    value={question}
                    maxLength={SIDE_QUESTION_MAX_LENGTH}
                    showCount
                    autoSize={{ minRows: 4, maxRows: 12 }}
                    aria-label={t("sidebar.sideQuestionPlaceholder")}
                    placeholder={t("sidebar.sideQuestionPlaceholder")}
                    onChange={(event) => setQuestion(event.target.value.slice(0, SIDE_QUESTION_MAX_LENGTH))}
                    onKeyDown={(event) => {
                        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                            event.preventDefault();
                            void send();
                        }
                    }}
                />
            </div>
        </Modal>
    );
}

// A side question about selected terminal output: the prompt the agent starts with. The selection
// is quoted between fixed tags; a closing tag inside it is escaped so that the quote cannot end
// early and turn the rest of the output into instructions.
import type { SideQuestionContext } from "./sideQuestionContext";

const OPEN_TAG = "<terminal_selection>";
const CLOSE_TAG = "</terminal_selection>";
// Any spelling an agent could take for the closing tag (case, spaces before ">").
const CLOSE_TAG_INSIDE = /<\/(terminal_selection\s*)>/gi;

export function escapeSelectionTags(text: string): string {
    return text.replace(CLOSE_TAG_INSIDE, "<\\/$1>");
}

/** The prompt, line by line: the source session, the project, the quoted selection and the
 * question; without a context only the question's two lines. */
export function terminalSideQuestionPrompt(sourceSessionName: string, projectPath: string, context: SideQuestionContext | null, question: string): string {
    const asked = ["用户问题：", question.trim()];
    if (context === null) return asked.join("\n");
    return [`来源会话：${sourceSessionName}`, `工作目录：${projectPath}`, OPEN_TAG, escapeSelectionTags(context.text), CLOSE_TAG, "", ...asked].join("\n");
}

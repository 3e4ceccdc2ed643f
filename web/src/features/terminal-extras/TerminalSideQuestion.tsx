// "Ask in Sidebar" on selected terminal output: the context menu's entry with a submenu of the
// installed agents, and the composer that turns the selection and a question into a side task of
// the dock (a new session of the chosen agent, named after the question, started with the prompt).
import type { MenuProps } from "antd";
import { useTranslation } from "react-i18next";
import type { AgentCliInfo } from "../../agents/agentCliInspection";
import { SideQuestionComposer } from "../file-views/SideQuestionComposer";
import { questionTaskTitle, type SideQuestionContext } from "./sideQuestionContext";
import { terminalSideQuestionPrompt } from "./sideQuestionPrompt";

export const TERMINAL_SIDE_QUESTION_PRESETS = [
    "terminal.sideQuestionPresetExplain",
    "terminal.sideQuestionPresetFailure",
    "terminal.sideQuestionPresetFix",
    "terminal.sideQuestionPresetNext",
] as const;

const AGENT_KEY_PREFIX = "askInSidebar:";

export interface SideTaskStart {
    agentId: string;
    name: string;
    prompt: string;
}

/** What the composer asks about: the selection's context, from which session, for which agent. */
export interface TerminalSideQuestionRequest {
    agent: AgentCliInfo;
    context: SideQuestionContext;
    sourceSessionName: string;
    projectPath: string;
}

/** The menu entry: enabled with a selection; its submenu lists the installed agents (null: not known yet). */
export function askInSidebarMenuItem(t: (key: string) => string, agents: AgentCliInfo[] | null, hasSelection: boolean): NonNullable<MenuProps["items"]>[number] {
    const children =
        agents === null
            ? [{ key: `${AGENT_KEY_PREFIX}…`, label: "…", disabled: true }]
            : agents.length === 0
              ? [{ key: `${AGENT_KEY_PREFIX}none`, label: t("sidebar.sideQuestionNoAgents"), disabled: true }]
              : agents.map((agent) => ({ key: `${AGENT_KEY_PREFIX}${agent.id}`, label: <span data-side-question-agent={agent.id}>{agent.name}</span> }));
    return { key: "askInSidebar", label: <span data-menu-item="ask-in-sidebar">{t("terminal.askInSidebar")}</span>, disabled: !hasSelection, children };
}

/** The agent a menu key names, or null for any other entry. */
export function askInSidebarAgentOf(key: string, agents: AgentCliInfo[] | null): AgentCliInfo | null {
    if (!key.startsWith(AGENT_KEY_PREFIX)) return null;
    const id = key.slice(AGENT_KEY_PREFIX.length);
    return agents?.find((agent) => agent.id === id) ?? null;
}

export function TerminalSideQuestion({ request, onStart, onClose }: { request: TerminalSideQuestionRequest; onStart(start: SideTaskStart): Promise<boolean>; onClose(): void }) {
    const { t } = useTranslation();
    const { agent, context, sourceSessionName, projectPath } = request;
    return (
        <SideQuestionComposer
            context={context}
            agentName={agent.name}
            contextLabel={t("terminal.sideQuestionContext", { session: sourceSessionName, count: context.lineCount })}
            presets={TERMINAL_SIDE_QUESTION_PRESETS}
            confirmSecret
            onClose={onClose}
            onSend={async (question) => {
                const started = await onStart({
                    agentId: agent.id,
                    name: t("auxiliaryDock.questionTaskName", { question: questionTaskTitle(question) }),
                    prompt: terminalSideQuestionPrompt(sourceSessionName, projectPath, context, question),
                });
                if (started) onClose();
            }}
        />
    );
}

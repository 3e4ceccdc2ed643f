// The editor menu's "Ask in Sidebar" item: a submenu of the installed agents, enabled with a
// selection in a project; and the installed agents, for the terminal's menu of the same entry.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentCliInspection, type AgentCliInfo } from "../../agents/agentCliInspection";

/** The installed agents (null until known; inspected while `load` holds). */
export function useInstalledAgents(load = true): AgentCliInfo[] | null {
    const [agents, setAgents] = useState<AgentCliInfo[] | null>(() => agentCliInspection().stored()?.filter((agent) => agent.installed) ?? null);
    useEffect(() => {
        if (!load) return;
        let live = true;
        agentCliInspection()
            .get()
            .then(
                (result) => live && setAgents(result.filter((agent) => agent.installed)),
                () => live && setAgents((current) => current ?? []),
            );
        return () => {
            live = false;
        };
    }, [load]);
    return agents;
}

export function AskInSidebarItem({ enabled, onAsk }: { enabled: boolean; onAsk(agent: AgentCliInfo): void }) {
    const { t } = useTranslation();
    const agents = useInstalledAgents();
    const [open, setOpen] = useState(false);
    return (
        <div className="app-editor-submenu" onMouseEnter={() => enabled && setOpen(true)} onMouseLeave={() => setOpen(false)}>
            <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={open} data-menu-item="ask-in-sidebar" disabled={!enabled} onMouseDown={(event) => event.preventDefault()} onClick={() => setOpen((value) => !value)}>
                <span>{t("terminal.askInSidebar")}</span>
                <kbd>›</kbd>
            </button>
            {open && enabled && (
                <div className="app-editor-submenu-items" role="menu">
                    {agents === null ? (
                        <button type="button" disabled>…</button>
                    ) : agents.length === 0 ? (
                        <button type="button" disabled>{t("sidebar.sideQuestionNoAgents")}</button>
                    ) : (
                        agents.map((agent) => (
                            <button key={agent.id} type="button" role="menuitem" data-agent={agent.id} onMouseDown={(event) => event.preventDefault()} onClick={() => onAsk(agent)}>
                                <span>{agent.name}</span>
                            </button>
                        ))
                    )}
                </div>
            )}
        </div>
    );
}

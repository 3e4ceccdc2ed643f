// The main window's status bar. It holds the agent chip: the agent of the active session (or the
// default agent) and its installed version.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentCliInspection, type AgentCliInfo } from "../../agents/agentCliInspection";
import { agentProfile } from "../../agents/agentProfiles";
import { chipAgent, chipVersion, type ChipContext } from "./agentChip";
import "./statusBar.css";

export interface AgentChipInspection {
    stored(): AgentCliInfo[] | null;
    get(options?: { force?: boolean }): Promise<AgentCliInfo[]>;
}

export interface StatusBarProps extends ChipContext {
    knownClaudeVersion?: string | null;
    inspection?: AgentChipInspection;
}

export function StatusBar(props: StatusBarProps) {
    return (
        <footer className="mivora-status-bar" data-status-bar>
            <span className="mivora-status-bar-spacer" />
            <AgentChip {...props} />
        </footer>
    );
}

function AgentChip(props: StatusBarProps) {
    const { t } = useTranslation();
    const inspection = props.inspection ?? agentCliInspection();
    const [result, setResult] = useState<AgentCliInfo[] | null>(() => inspection.stored());
    const forced = useRef(false);
    const checked = useRef(false);
    const agentId = chipAgent(props);
    const version = agentId === null ? null : chipVersion(agentId, result, props.knownClaudeVersion ?? null);
    const wanted = agentId !== null && version === null;

    // The cached inspection (refreshed when it is old); when it names no version, one forced
    // inspection.
    useEffect(() => {
        let current = true;
        const take = (force: boolean) =>
            inspection.get({ force }).then(
                (fresh) => {
                    if (current) setResult(fresh);
                },
                (error: unknown) => console.warn("Agent detection failed:", error),
            );
        if (!wanted || result === null) {
            if (result === null || !checked.current) {
                checked.current = true;
                void take(false);
            }
        } else if (!forced.current) {
            forced.current = true;
            void take(true);
        }
        return () => {
            current = false;
        };
    }, [wanted, result, inspection]);

    if (agentId === null) return null;
    const name = agentProfile(agentId).displayName;
    return (
        <span className="mivora-status-bar-agent" data-status-agent={agentId} title={t("statusBar.agentChip", { agent: name, version: version ?? t("statusBar.versionUnknown") })}>
            <span className="mivora-status-bar-agent-name">{name}</span>
            {version !== null && <span className="mivora-status-bar-agent-version" data-status-agent-version>{version}</span>}
        </span>
    );
}

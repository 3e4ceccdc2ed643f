// The main window's status bar. It holds the agent chip: the agent of the active session (or the
// default agent) and its installed version, and the active session's usage: one ring per quota
// window (its remaining percent) with a popover of the details.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { UsageChip, type UsageChipProps } from "./UsageChip";
import { useTranslation } from "react-i18next";
import { agentCliInspection, type AgentCliInfo } from "../../agents/agentCliInspection";
import { agentProfile } from "../../agents/agentProfiles";
import { chipAgent, chipVersion, type ChipContext } from "./agentChip";
import { fileStatusParts, useEditorStatusStore } from "../file-views/editorStatusStore";
import { appStore, useAppStore } from "../../app/appStores";
import { PetPreview } from "../pixel-pet/PetPreview";
import { resolvePetConfig } from "../pixel-pet/petPresets";
import { GitCloneTasks } from "../git/GitCloneDialog";
import { cloneTasks } from "../git/gitClone";
import { IndexTaskChip } from "../search-index/IndexTaskChip";
import "./statusBar.css";

export interface AgentChipInspection {
    stored(): AgentCliInfo[] | null;
    get(options?: { force?: boolean }): Promise<AgentCliInfo[]>;
}

export interface StatusBarProps extends ChipContext, UsageChipProps {
    knownClaudeVersion?: string | null;
    inspection?: AgentChipInspection;
    /** The focused tab, for the file part (cursor, encoding, line ending, indentation, language). */
    focusedTabId?: string | null;
}

export function StatusBar(props: StatusBarProps) {
    return (
        <footer className="mivora-status-bar" data-status-bar>
            <BackgroundTasks />
            <span className="mivora-status-bar-spacer" />
            <UsageChip {...props} />
            {props.focusedTabKind === "file" && props.focusedTabId ? <FilePart tabId={props.focusedTabId} /> : null}
            <AgentChip {...props} />
            <PixelPetSwitch />
        </footer>
    );
}

/** Clone tasks (newest first) and the current project's index task; with both, a note that
 * several run at once. */
function BackgroundTasks() {
    const { t } = useTranslation();
    const [indexPresent, setIndexPresent] = useState(false);
    const clones = useSyncExternalStore(
        (listener) => cloneTasks.subscribe(listener),
        () => cloneTasks.list().length,
    );
    return (
        <>
            {clones > 0 && indexPresent && (
                <span className="mivora-status-bar-concurrent" data-status-concurrent-tasks="">
                    {t("statusBar.backgroundTasks.concurrentHint")}
                </span>
            )}
            <GitCloneTasks />
            <IndexTaskChip onPresence={setIndexPresent} />
        </>
    );
}

/** Shows or hides the pixel pet; the switch carries the pet's first idle frame. */
function PixelPetSwitch() {
    const { t } = useTranslation();
    const visible = useAppStore((state) => state.pixelPetVisible);
    const stored = useAppStore((state) => state.pixelPetConfig);
    const config = useMemo(() => resolvePetConfig(stored), [stored]);
    const label = t(visible ? "statusBar.pixelPet.hide" : "statusBar.pixelPet.show");
    return (
        <button
            type="button"
            className="mivora-status-bar-pet"
            data-status-pixel-pet={visible ? "on" : "off"}
            title={label}
            aria-label={label}
            onClick={() => appStore.setState({ pixelPetVisible: !visible })}
        >
            <PetPreview config={config} pixel={1} />
        </button>
    );
}

function FilePart({ tabId }: { tabId: string }) {
    const entry = useEditorStatusStore((state) => state.byTab[tabId]);
    const parts = fileStatusParts(entry);
    if (parts.length === 0) return null;
    return (
        <span className="mivora-status-bar-file" data-status-file="">
            {parts.map((part) => (
                <span key={part} className="mivora-status-bar-file-part">{part}</span>
            ))}
        </span>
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

// The new-session dialog's rules, without React: which agents it offers and which is selected, the
// one launch option per agent and the options a launch then takes, the permission indicator, the
// session's default name and the edits of it, and when Create is allowed.
import { withPermissions, type AgentPermissionDefaults } from "../../agents/agentPermissions";
export { skipsPermissions } from "../../agents/agentPermissions";
import { agentProfile, type AgentId } from "../../agents/agentProfiles";
import type { AgentCliInfo } from "../../agents/agentCliInspection";

export interface LaunchOption {
    /** The member of the agent's permission group the option sets. */
    key: "effort" | "mode" | "permissionMode";
    values: readonly string[];
    /** The label's text key for a value other than "inherit". */
    labelKey(value: string): string;
    inheritKey: string;
}

const effortOption: LaunchOption = {
    key: "effort",
    values: [],
    labelKey: (value) => `statusBar.effort.${value}`,
    inheritKey: "newSession.effortInherit",
};

const capitalised = (value: string) =>
    value
        .split(/[-_]/)
        .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
        .join("");

const QODER_LABELS: Record<string, string> = { bypass_permissions: "Bypass" };

export const LAUNCH_OPTIONS: Partial<Record<AgentId, LaunchOption>> = {
    claude: { ...effortOption, values: ["inherit", "low", "medium", "high", "xhigh", "max"] },
    codex: { ...effortOption, values: ["inherit", "low", "medium", "high"] },
    antigravity: {
        key: "mode",
        values: ["inherit", "accept-edits", "plan"],
        labelKey: (value) => `newSession.antigravityMode${capitalised(value)}`,
        inheritKey: "newSession.antigravityModeInherit",
    },
    qoder: {
        key: "permissionMode",
        values: ["inherit", "default", "accept_edits", "plan", "auto", "dont_ask", "bypass_permissions"],
        labelKey: (value) => `newSession.qoderPermissionMode${QODER_LABELS[value] ?? capitalised(value)}`,
        inheritKey: "newSession.qoderPermissionModeInherit",
    },
};

/** The label key of an option value; Claude's "inherit" names the project's effective effort
 * ("auto" when it is not known). */
export function optionLabelKey(agentId: AgentId, value: string, claudeEffectiveEffort: string | null = null): string {
    const option = LAUNCH_OPTIONS[agentId];
    if (option === undefined) return value;
    if (value !== "inherit") return option.labelKey(value);
    if (agentId === "claude") return `statusBar.effort.${claudeEffectiveEffort ?? "auto"}`;
    return option.inheritKey;
}

/** The options a launch takes: the agent's permission defaults, with a chosen option other than
 * "inherit" in place of the agent's own member. */
export function dialogPermissions(defaults: AgentPermissionDefaults, agentId: AgentId, chosen: string | undefined): AgentPermissionDefaults {
    const option = LAUNCH_OPTIONS[agentId];
    if (option === undefined || chosen === undefined || chosen === "inherit" || !option.values.includes(chosen)) return defaults;
    return withPermissions(defaults, { [agentId]: { [option.key]: chosen } });
}


/** The agents the dialog offers: those installed, in registry order (all six run in a terminal). */
export function offeredAgents(inspection: readonly AgentCliInfo[] | null): AgentCliInfo[] {
    return (inspection ?? []).filter((entry) => entry.installed);
}

/** The selection after the list changed: a selection that is not offered is cleared; with none,
 * the default agent when it is offered. */
export function reconcileSelection(selected: AgentId | null, offered: readonly AgentCliInfo[], defaultAgentId: AgentId | null): AgentId | null {
    const ids = offered.map((entry) => entry.id);
    if (selected !== null && ids.includes(selected)) return selected;
    if (defaultAgentId !== null && ids.includes(defaultAgentId)) return defaultAgentId;
    return null;
}

/** Alt + Left (-1) or Alt + Right (+1): the previous or next offered agent, wrapping around; from
 * no selection, the first or the last. */
export function stepSelection(selected: AgentId | null, offered: readonly AgentCliInfo[], step: 1 | -1): AgentId | null {
    if (offered.length === 0) return null;
    const at = offered.findIndex((entry) => entry.id === selected);
    if (at < 0) return offered[step === 1 ? 0 : offered.length - 1]!.id;
    return offered[(at + step + offered.length) % offered.length]!.id;
}

export function clockText(ms: number): string {
    const date = new Date(ms);
    const two = (value: number) => String(value).padStart(2, "0");
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** The agent's display name, a space and the dialog's opening time as "HH:mm:ss". */
export function defaultSessionName(agentId: AgentId, openedAt: number): string {
    return `${agentProfile(agentId).displayName} ${clockText(openedAt)}`;
}

/** The name typed by the user (null: none) after Enter on the edited text: a text that is not
 * blank and differs from the name shown is kept; anything else keeps what was there. */
export function commitTypedName(typed: string | null, draft: string, shown: string): string | null {
    const text = draft.trim();
    if (text === "" || text === shown.trim()) return typed;
    return text;
}

export interface NameState {
    name: string;
    titleSource: "manual" | "default";
}

/** The session's name: the typed one, else the default. */
export function sessionName(typed: string | null, agentId: AgentId | null, openedAt: number): NameState {
    if (typed !== null && typed.trim() !== "") return { name: typed.trim(), titleSource: "manual" };
    return { name: agentId === null ? "" : defaultSessionName(agentId, openedAt), titleSource: "default" };
}

export function canCreate(state: { selected: AgentId | null; name: string; detecting: boolean; creating: boolean }): boolean {
    return state.selected !== null && state.name.trim() !== "" && !state.detecting && !state.creating;
}

// Wrappers of the usage commands. The overview keeps its last answer for the window, so a home view
// that is shown again starts from it while a fresh one is fetched.
import { invoke } from "../../bridge";
import type { AgentUsageOverview, AgentUsageStorageStatus, UsageHistoryScope } from "./usageTypes";

/** Sent to the window after the usage history was cleared or rebuilt: the overview fetches at once. */
export const USAGE_HISTORY_CHANGED_EVENT = "mivora:agent-usage-history-changed";

let cachedOverview: AgentUsageOverview | null = null;

export function cachedAgentUsageOverview(): AgentUsageOverview | null {
    return cachedOverview;
}

export async function getAgentUsageOverview(forceRefresh: boolean): Promise<AgentUsageOverview> {
    if (!forceRefresh && cachedOverview) return cachedOverview;
    const overview = await invoke<AgentUsageOverview>("get_agent_usage_overview", { forceRefresh });
    cachedOverview = overview;
    return overview;
}

export function getAgentUsageStorageStatus(): Promise<AgentUsageStorageStatus> {
    return invoke<AgentUsageStorageStatus>("get_agent_usage_storage_status");
}

function announceHistoryChanged(): void {
    if (typeof window !== "undefined") window.dispatchEvent(new Event(USAGE_HISTORY_CHANGED_EVENT));
}

export async function clearAgentUsageHistory(scope: UsageHistoryScope): Promise<AgentUsageStorageStatus> {
    const status = await invoke<AgentUsageStorageStatus>("clear_agent_usage_history", { scope });
    announceHistoryChanged();
    return status;
}

export async function rebuildAgentUsageHistory(scope: UsageHistoryScope): Promise<AgentUsageStorageStatus> {
    const status = await invoke<AgentUsageStorageStatus>("rebuild_agent_usage_history", { scope });
    announceHistoryChanged();
    return status;
}

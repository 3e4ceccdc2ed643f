// The sidebar's preferences in the window's store: its width, what is collapsed, the section shown
// (not written to browser storage) and how old a session must be to count as stale.
import { booleanOr, isFiniteNumber, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";

export const SIDEBAR_WIDTH_DEFAULT = 248;
export const SIDEBAR_WIDTH_MIN = 220;
export const SIDEBAR_WIDTH_MAX = 600;
export const STALE_SESSION_DAY_CHOICES = [0, 1, 3, 7, 14, 30] as const;

export interface SidebarSlice {
    sidebarCollapsed: boolean;
    sidebarWidth: number;
    sidebarPinnedCollapsed: boolean;
    sidebarSessionsCollapsed: boolean;
    sidebarStaleSessionsCollapsed: boolean;
    staleSessionDays: number;
    sidebarGitChangesCollapsed: boolean;
    sidebarGitGraphCollapsed: boolean;
    sidebarSection: string;
}

function sidebarDefaults(): SidebarSlice {
    return {
        sidebarCollapsed: false,
        sidebarWidth: SIDEBAR_WIDTH_DEFAULT,
        sidebarPinnedCollapsed: false,
        sidebarSessionsCollapsed: false,
        sidebarStaleSessionsCollapsed: true,
        staleSessionDays: 7,
        sidebarGitChangesCollapsed: false,
        sidebarGitGraphCollapsed: false,
        sidebarSection: "sessions",
    };
}

export const createSidebarSlice: SliceCreator<SidebarSlice> = () => sidebarDefaults();

/** The preferences as browser storage held them: the width clamped, unknown values replaced by the
 * defaults; the section starts afresh. */
export function rehydrateSidebar(stored: JsonRecord): SidebarSlice {
    const defaults = sidebarDefaults();
    const width = isFiniteNumber(stored.sidebarWidth) ? stored.sidebarWidth : defaults.sidebarWidth;
    return {
        sidebarCollapsed: booleanOr(stored.sidebarCollapsed, defaults.sidebarCollapsed),
        sidebarWidth: Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, width)),
        sidebarPinnedCollapsed: booleanOr(stored.sidebarPinnedCollapsed, defaults.sidebarPinnedCollapsed),
        sidebarSessionsCollapsed: booleanOr(stored.sidebarSessionsCollapsed, defaults.sidebarSessionsCollapsed),
        sidebarStaleSessionsCollapsed: booleanOr(stored.sidebarStaleSessionsCollapsed, defaults.sidebarStaleSessionsCollapsed),
        staleSessionDays: (STALE_SESSION_DAY_CHOICES as readonly unknown[]).includes(stored.staleSessionDays)
            ? (stored.staleSessionDays as number)
            : defaults.staleSessionDays,
        sidebarGitChangesCollapsed: booleanOr(stored.sidebarGitChangesCollapsed, defaults.sidebarGitChangesCollapsed),
        sidebarGitGraphCollapsed: booleanOr(stored.sidebarGitGraphCollapsed, defaults.sidebarGitGraphCollapsed),
        sidebarSection: defaults.sidebarSection,
    };
}

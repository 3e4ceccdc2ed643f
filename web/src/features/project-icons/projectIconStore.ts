// The window's project icons: every project's preference (loaded once, then kept current by the
// update event of any window) and each project's detected icon, asked for at most once a minute.
import { create } from "zustand";
import { invoke, listen } from "../../bridge";
import { hashColorIndex, iconProjectKey, type ProjectIconPreference } from "./projectIconModel";

const DETECT_INTERVAL_MS = 60_000;

interface IconState {
    preferences: Record<string, ProjectIconPreference>;
    detected: Record<string, { src: string | null; checkedAt: number }>;
    loaded: boolean;
}

export const useProjectIcons = create<IconState>(() => ({ preferences: {}, detected: {}, loaded: false }));

function samePreference(a: ProjectIconPreference | undefined, b: ProjectIconPreference): boolean {
    return a !== undefined && a.revision === b.revision && a.mode === b.mode && a.color === b.color && a.emoji === b.emoji && a.image === b.image;
}

/** Takes a preference unless the stored one is newer and the same. */
export function takePreference(path: string, preference: ProjectIconPreference): void {
    const key = iconProjectKey(path);
    const current = useProjectIcons.getState().preferences[key];
    if (current !== undefined && (current.revision > preference.revision || samePreference(current, preference))) return;
    useProjectIcons.setState((state) => ({ preferences: { ...state.preferences, [key]: preference } }));
}

let loading: Promise<void> | null = null;

/** Loads every preference once; the paths given carry their hash colours for the first migration. */
export function loadProjectIcons(knownPaths: string[]): Promise<void> {
    loading ??= (async () => {
        void listen<{ path: string; preference: ProjectIconPreference }>("project-icon-preference-updated", (update) => {
            if (update?.path && update.preference) takePreference(update.path, update.preference);
        }).catch(() => undefined);
        try {
            const answer = await invoke<{ migrated: boolean; preferences: Record<string, ProjectIconPreference> }>("load_project_icon_preferences", {
                legacyProjects: knownPaths.map((path) => ({ path, color: hashColorIndex(path) })),
            });
            for (const [key, preference] of Object.entries(answer?.preferences ?? {})) takePreference(key, preference);
        } catch (error) {
            console.warn("project icons could not be loaded", error);
        } finally {
            useProjectIcons.setState({ loaded: true });
        }
    })();
    return loading;
}

const detecting = new Set<string>();

/** Asks for the detected icon when the last answer is a minute old; a project without a preference,
 * or an image preference without its image, is ensured first. */
export async function refreshProjectIcon(path: string, now: () => number = Date.now): Promise<void> {
    const key = iconProjectKey(path);
    const state = useProjectIcons.getState();
    const last = state.detected[key];
    if (detecting.has(key) || (last !== undefined && now() - last.checkedAt < DETECT_INTERVAL_MS)) return;
    detecting.add(key);
    try {
        const preference = state.preferences[key];
        if (preference === undefined || (preference.mode === "image" && !preference.image)) {
            takePreference(path, await invoke<ProjectIconPreference>("ensure_project_icon_preference", { projectPath: path }));
        }
        const src = await invoke<string | null>("detect_project_icon", { projectPath: path });
        useProjectIcons.setState((current) => ({ detected: { ...current.detected, [key]: { src: src ?? null, checkedAt: now() } } }));
    } catch {
        useProjectIcons.setState((current) => ({ detected: { ...current.detected, [key]: { src: null, checkedAt: now() } } }));
    } finally {
        detecting.delete(key);
    }
}

/** A detected image that failed to load is dropped. */
export function dropDetectedIcon(path: string): void {
    const key = iconProjectKey(path);
    useProjectIcons.setState((current) => ({ detected: { ...current.detected, [key]: { src: null, checkedAt: current.detected[key]?.checkedAt ?? Date.now() } } }));
}

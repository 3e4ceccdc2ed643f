// The interface's browser-storage keys (local storage unless said otherwise).
export const STORAGE_KEYS = {
    appStore: "mivora-settings",
    shortcuts: "mivora-shortcuts",
    auxiliaryDock: "mivora-auxiliary-dock",
    startupTheme: "mivora-startup-theme",
    agentCliInspection: "mivora.agent-cli-inspection.v2",
    workspaceRecoverySettings: "mivora-workspace-recovery-settings",
    recentProjects: "mivora-recent-projects-v1",
    explorerExpandedPaths: "mivora:explorer-expanded-paths:v1",
    quickSearchRecentPrefix: "mivora:quick-search-recent:",
    quickCommandUsage: "mivora-quick-command-usage",
    projectIconColors: "mivora-project-icon-colors",
    bottomRunner: "mivora-bottom-runner-storage",
    backgroundSettings: "mivora-background-settings",
    pendingUpdateVersion: "mivora.pending-update-version",
    clipboardCache: "mivora-clipboard-cache",
    remoteHosts: "mivora.remote-hosts.v1",
    /** Session storage. */
    settingsPendingPage: "mivora.settings.pendingPage",
} as const;

/** The per-project part of "mivora-settings" lives under this prefix followed by the project path:
 * each window writes only its own project's key, so windows never overwrite each other's projects. */
export const PROJECT_STATE_KEY_PREFIX = "mivora-settings.project.v1:";

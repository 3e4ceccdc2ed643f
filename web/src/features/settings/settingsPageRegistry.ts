// The settings pages that exist in this build, by page id. The panel shows an empty state for a
// page id that has no entry here. Each page is its own chunk, loaded when it is first shown.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export type SettingsPageId =
    | "general"
    | "network"
    | "notifications"
    | "terminal"
    | "voiceRecognition"
    | "shortcuts"
    | "pixelPet"
    | "agents"
    | "git"
    | "skills"
    | "hooks"
    | "mcpServers"
    | "commands"
    | "quickCommands"
    | "claudeMd"
    | "searchIndex"
    | "dataPrivacy"
    | "archived"
    | "about";

/** What the panel hands every page. */
export interface SettingsPageProps {
    /** Shows another page of the panel. */
    navigate(page: SettingsPageId): void;
}

export const SETTINGS_PAGE_COMPONENTS: Partial<Record<SettingsPageId, LazyExoticComponent<ComponentType<SettingsPageProps>>>> = {
    general: lazy(() => import("./pages/GeneralPage")),
    network: lazy(() => import("./pages/NetworkPage")),
    notifications: lazy(() => import("./pages/NotificationsPage")),
    terminal: lazy(() => import("./pages/TerminalPage")),
    voiceRecognition: lazy(() => import("../voice/VoiceRecognitionPage")),
    shortcuts: lazy(() => import("./pages/ShortcutsPage")),
    git: lazy(() => import("./pages/GitPage")),
    agents: lazy(() => import("./pages/AgentsPage")),
    skills: lazy(() => import("./pages/SkillsPage")),
    dataPrivacy: lazy(() => import("./pages/DataPrivacyPage")),
    archived: lazy(() => import("./pages/ArchivedSessionsPage")),
    about: lazy(() => import("./pages/AboutPage")),
    hooks: lazy(() => import("../agent-hooks/HooksPage")),
    mcpServers: lazy(() => import("../mcp-servers/McpServersPage")),
    quickCommands: lazy(() => import("../quick-commands/QuickCommandsPage")),
    commands: lazy(() => import("../quick-commands/CommandsPage")),
    claudeMd: lazy(() => import("../quick-commands/AgentInstructionsPage")),
    pixelPet: lazy(() => import("../pixel-pet/PixelPetPage")),
    searchIndex: lazy(() => import("../search-index/SearchIndexPage")),
};

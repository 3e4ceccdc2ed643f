// The search index commands, typed.
import { invoke, listen } from "../../bridge";
import type { ProjectSearchIndexStatus, SearchIndexStorageStatus } from "./searchIndexModel";

export const SEARCH_INDEX_STATUS_EVENT = "search-index-status";

export interface SearchIndexCommands {
    status(projectPath: string): Promise<ProjectSearchIndexStatus>;
    setEnabled(projectPath: string, enabled: boolean): Promise<ProjectSearchIndexStatus>;
    rebuild(projectPath: string): Promise<ProjectSearchIndexStatus>;
    pause(projectPath: string): Promise<ProjectSearchIndexStatus>;
    resume(projectPath: string): Promise<ProjectSearchIndexStatus>;
    remove(projectPath: string): Promise<ProjectSearchIndexStatus>;
    storage(): Promise<SearchIndexStorageStatus>;
    setStorage(cacheRoot: string | null, quotaBytes: number): Promise<SearchIndexStorageStatus>;
    clearCache(): Promise<SearchIndexStorageStatus>;
    onStatus(handler: (status: ProjectSearchIndexStatus) => void): Promise<() => void>;
}

export const searchIndexCommands: SearchIndexCommands = {
    status: (projectPath) => invoke("get_search_index_status", { projectPath }),
    setEnabled: (projectPath, enabled) => invoke("set_project_index_enabled", { projectPath, enabled }),
    rebuild: (projectPath) => invoke("rebuild_project_index", { projectPath }),
    pause: (projectPath) => invoke("pause_project_index", { projectPath }),
    resume: (projectPath) => invoke("resume_project_index", { projectPath }),
    remove: (projectPath) => invoke("delete_project_index", { projectPath }),
    storage: () => invoke("get_search_index_storage_status"),
    setStorage: (cacheRoot, quotaBytes) => invoke("set_search_index_storage", { cacheRoot, quotaBytes }),
    clearCache: () => invoke("clear_search_index_cache"),
    onStatus: (handler) => listen<ProjectSearchIndexStatus>(SEARCH_INDEX_STATUS_EVENT, (payload) => handler(payload)),
};

// A status record for tests, changed by a patch.
import type { ProjectSearchIndexStatus } from "./searchIndexModel";

export function status(patch: Partial<ProjectSearchIndexStatus> = {}): ProjectSearchIndexStatus {
    return {
        projectPath: "/work/App",
        enabled: true,
        state: "ready",
        backend: "fts5",
        phase: "ready",
        processedFiles: 0,
        totalFiles: null,
        indexedFiles: 0,
        skippedFiles: 0,
        processedBytes: 0,
        totalBytes: null,
        indexSizeBytes: 0,
        startedAt: null,
        updatedAt: null,
        error: null,
        ...patch,
    };
}

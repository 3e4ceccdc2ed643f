// The conflict commands, typed.
import { invoke } from "../../bridge";
import type { GitConflictDetail } from "./conflictModel";

export type ConflictResolution = "ours" | "theirs" | "edited";

export const conflictCommands = {
    detail: (projectPath: string, filePath: string) => invoke<GitConflictDetail>("git_conflict_detail", { projectPath, filePath }),
    resolve: (projectPath: string, filePath: string, resolution: ConflictResolution, content: string | null, expectedRevision: string | null) =>
        invoke<null>("git_resolve_conflict", { projectPath, filePath, resolution, content, expectedRevision }),
    abort: (projectPath: string) => invoke<null>("git_abort_operation", { projectPath }),
    continue: (projectPath: string) => invoke<null>("git_continue_operation", { projectPath }),
};

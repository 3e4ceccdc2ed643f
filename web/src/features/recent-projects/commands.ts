// Wrappers of the application commands the recent projects need.
import { invoke } from "../../bridge";

/** The given project paths that still exist. */
export function getExistingProjectPaths(paths: string[]): Promise<string[]> {
    return invoke<string[]>("get_existing_project_paths", { paths });
}

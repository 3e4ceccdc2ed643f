// Wrappers of the application's file-manager commands: the "Open with Mivora" entry of folders in
// the file manager, and showing a path there.
import { invoke } from "../../bridge";

export function setExplorerContextMenuEnabled(enabled: boolean): Promise<unknown> {
    return invoke<unknown>("set_explorer_context_menu_enabled", { enabled });
}

/** Shows a folder or a file in the file manager. */
export function openInExplorer(path: string): Promise<unknown> {
    return invoke<unknown>("open_in_explorer", { path });
}

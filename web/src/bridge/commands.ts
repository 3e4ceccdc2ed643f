// The desktop host's own operations: the frameless window's controls and the folder dialog. The
// window's components call the controls directly; everything else reaches them through callbacks.
import { invoke } from "./index";

export function minimizeWindow(): Promise<void> {
    return invoke<void>("plugin:window|minimize");
}

export function toggleMaximizeWindow(): Promise<void> {
    return invoke<void>("plugin:window|toggle_maximize");
}

export function closeWindow(): Promise<void> {
    return invoke<void>("plugin:window|close");
}

export function startWindowDragging(): Promise<void> {
    return invoke<void>("plugin:window|start_dragging");
}

export async function isWindowMaximized(): Promise<boolean> {
    return (await invoke<unknown>("plugin:window|is_maximized")) === true;
}

/** How the desktop host refuses the folder dialog where it has no desktop (a headless run). */
export const FOLDER_PICKER_UNAVAILABLE = "Folder picker is not available without a desktop";

export function isFolderPickerUnavailable(error: unknown): boolean {
    return error === FOLDER_PICKER_UNAVAILABLE || (error instanceof Error && error.message === FOLDER_PICKER_UNAVAILABLE);
}

/** Asks the user for a folder; null when the dialog was dismissed. Rejects with
 * FOLDER_PICKER_UNAVAILABLE where there is no dialog. */
export async function pickFolder(): Promise<string | null> {
    const chosen = await invoke<unknown>("plugin:dialog|open", { directory: true, title: null });
    return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// The frameless window's own controls. These are the only shell operations the window's
// components call directly; everything else reaches them through callbacks.
import { invoke } from "../../shell";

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

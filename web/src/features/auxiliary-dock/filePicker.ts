// The dock's file picker: what it shows of a search's answer.
import type { FileTreeEntry } from "../file-explorer/explorerModel";

/** The picker searches this long after the last keystroke. */
export const DOCK_PICKER_DELAY_MS = 180;
export const DOCK_PICKER_LIMIT = 80;

/** The first 80 files of a search's answer, in its order (folders are not offered). */
export function pickerFiles(entries: readonly FileTreeEntry[]): Array<{ name: string; path: string }> {
    const files: Array<{ name: string; path: string }> = [];
    for (const entry of entries) {
        if (entry.kind !== "file") continue;
        files.push({ name: entry.name, path: entry.path });
        if (files.length === DOCK_PICKER_LIMIT) break;
    }
    return files;
}

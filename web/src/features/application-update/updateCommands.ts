// The update check and the updater's operations on the handles it gives. Each call names its
// command with a literal, so that the back end's tests can check the names the interface uses.
import { invoke } from "../../bridge";

/** The proxy settings a check goes out with (the stored network settings). */
export interface UpdateProxySettings {
    mode: string;
    customProxyUrl: string;
    noProxy: string;
}

/** The update one check found, or null. */
export function checkApplicationUpdate(settings: UpdateProxySettings): Promise<unknown> {
    return invoke<unknown>("check_application_update", { settings });
}

/** Download events: "Started" {contentLength}, "Progress" {chunkLength}, then "Finished". */
export type DownloadEvent =
    | { event: "Started"; data: { contentLength?: number | null } }
    | { event: "Progress"; data: { chunkLength: number } }
    | { event: "Finished" };

export const DOWNLOAD_TIMEOUT_MS = 120_000;

/** Downloads and verifies the update behind `rid`. This build's host has no event channel, so
 * `onEvent` is called only by hosts that report progress. */
export function downloadUpdate(rid: number, _onEvent: (event: DownloadEvent) => void): Promise<void> {
    return invoke<void>("plugin:updater|download", { rid, timeout: DOWNLOAD_TIMEOUT_MS });
}

export function installUpdate(rid: number): Promise<void> {
    return invoke<void>("plugin:updater|install", { rid });
}

/** Releases a handle the check gave. */
export function closeUpdateHandle(rid: number): Promise<void> {
    return invoke<void>("plugin:resources|close", { rid });
}

/** Opens an address in the default browser (see bridge/opener). A refused address rejects. */
export { openExternalUrl } from "../../bridge/opener";

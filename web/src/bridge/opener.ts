// Opening addresses and showing files through the host's opener. Each call names its command with
// a literal, so that the back end's tests can check the names the interface uses.
import { invoke } from "./index";

/** The host's answer when it has no desktop to open an address on (it runs without windows). Only on
 * this answer does a page open the address itself; a refused address is never opened. */
export const NO_DESKTOP_TO_OPEN_ADDRESSES = "no desktop to open addresses on: this copy runs without windows";

/** Opens a mail, telephone, http or https address with the desktop's default handler; without a
 * desktop, in a new tab of the browser the page runs in. Rejects with the host's refusal for any
 * other address. */
export async function openExternalUrl(url: string, openTab: (url: string) => void = defaultOpenTab): Promise<void> {
    try {
        await invoke<void>("plugin:opener|open_url", { url });
    } catch (error) {
        if (error !== NO_DESKTOP_TO_OPEN_ADDRESSES) throw error;
        openTab(url);
    }
}

/** Shows an absolute path in the file manager: a file selected in its folder, a folder opened. */
export function revealItemInDir(path: string): Promise<void> {
    return invoke<void>("plugin:opener|reveal_item_in_dir", { path });
}

function defaultOpenTab(url: string): void {
    window.open(url, "_blank", "noopener,noreferrer");
}

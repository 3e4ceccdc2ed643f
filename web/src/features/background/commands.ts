// Wrappers of the application's background and close commands: the background settings and the
// window's answers in the close and exit handshakes.
import { invoke } from "../../bridge";
import type { BackgroundSettings } from "./backgroundSettings";

export function getBackgroundSettings(): Promise<unknown> {
    return invoke<unknown>("get_background_settings", {});
}

export function setBackgroundSettings(settings: BackgroundSettings): Promise<unknown> {
    return invoke<unknown>("set_background_settings", { settings });
}

export function completeWorkspaceClose(background: boolean): Promise<unknown> {
    return invoke<unknown>("complete_workspace_close", { background });
}

export function exitBackgroundApplication(): Promise<unknown> {
    return invoke<unknown>("exit_background_application", {});
}

export function acknowledgeWorkspaceExit(nonce: string, ready: boolean): Promise<unknown> {
    return invoke<unknown>("acknowledge_workspace_exit", { nonce, ready });
}

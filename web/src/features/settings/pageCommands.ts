// Wrappers of the commands the settings pages call directly: the proxy resolution and test, and the
// suspension of the global voice shortcut while a shortcut is recorded.
import { invoke } from "../../bridge";
import { errorText } from "../../core/errorText";
import { toGlobalAccelerator } from "../../shortcuts/shortcutKeys";
import type { NetworkTestTarget, ProxySettingsArgument } from "./networkSettings";

export function resolveNetworkProxySettings(settings: ProxySettingsArgument): Promise<unknown> {
    return invoke<unknown>("resolve_network_proxy_settings", { settings });
}

export function testNetworkProxy(target: NetworkTestTarget, settings: ProxySettingsArgument): Promise<unknown> {
    return invoke<unknown>("test_network_proxy", { target, settings });
}

export function configureVoiceGlobalShortcut(accelerator: string | null, enabled: boolean): Promise<unknown> {
    return invoke<unknown>("configure_voice_global_shortcut", { accelerator, enabled });
}

/** Whether a failed call failed only because this build has no such command (the voice feature
 * brings the global shortcut): then there is nothing to suspend. */
export function isMissingCommand(error: unknown, command: string): boolean {
    return errorText(error) === `Command ${command} not found`;
}

/** Unregisters the global voice shortcut so that its keys reach the page. Resolves when it is out
 * of the way, rejects when it could not be suspended. */
export async function suspendVoiceGlobalShortcut(configure: typeof configureVoiceGlobalShortcut = configureVoiceGlobalShortcut): Promise<void> {
    try {
        await configure(null, false);
    } catch (error) {
        if (!isMissingCommand(error, "configure_voice_global_shortcut")) throw error;
    }
}

/** Registers the voice shortcut again once recording is over (the main window registers a changed
 * one by itself). A failure is only logged. */
export async function restoreVoiceGlobalShortcut(
    voiceShortcut: string,
    configure: typeof configureVoiceGlobalShortcut = configureVoiceGlobalShortcut,
    logger: Pick<Console, "warn"> = console,
): Promise<void> {
    const accelerator = toGlobalAccelerator(voiceShortcut);
    try {
        await configure(accelerator, accelerator !== null);
    } catch (error) {
        if (!isMissingCommand(error, "configure_voice_global_shortcut")) logger.warn("failed to restore voice global shortcut:", error);
    }
}

export interface SettingsPageCommands {
    resolveNetworkProxySettings: typeof resolveNetworkProxySettings;
    testNetworkProxy: typeof testNetworkProxy;
    suspendVoiceGlobalShortcut: () => Promise<void>;
    restoreVoiceGlobalShortcut: (voiceShortcut: string) => Promise<void>;
}

export const settingsPageCommands: SettingsPageCommands = {
    resolveNetworkProxySettings,
    testNetworkProxy,
    suspendVoiceGlobalShortcut: () => suspendVoiceGlobalShortcut(),
    restoreVoiceGlobalShortcut: (voiceShortcut) => restoreVoiceGlobalShortcut(voiceShortcut),
};

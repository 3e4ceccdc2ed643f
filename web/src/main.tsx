// The root module of every window.
import "./app/earlyBoot";
import "./theme/themes.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { appStore, auxiliaryDockStore, shortcutStore } from "./app/appStores";
import { AppFrame } from "./app/AppFrame";
import { nonceScriptCreatedStyles } from "./app/cspNonce";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { windowRoleFromQuery } from "./app/windowRole";
import { i18next } from "./i18n";
import { settingsCommands } from "./features/settings/commands";
import { createSettingsController } from "./features/settings/settingsController";
import { getDatabaseNotice, showDatabaseNotice } from "./features/settings/databaseNotice";
import { currentWindowLabel, emit, emitTo, invoke, listen, onWebMessage, startBridge, type BridgeFunctions } from "./bridge";
import { showToast } from "./toast/showToast";
import { registerUpdateSettingsSave } from "./features/application-update/windowUpdates";

declare global {
    interface Window {
        /** The bridge functions, for end-to-end tests that drive the real page module. */
        __MIVORA_BRIDGE__: BridgeFunctions;
    }
}

const role = windowRoleFromQuery(window.location.search);
if (role === "overlay") document.documentElement.setAttribute("data-overlay", "voice");

nonceScriptCreatedStyles();
startBridge();
window.__MIVORA_BRIDGE__ = { invoke, listen, emit, emitTo, currentWindowLabel, onWebMessage };

const settings = createSettingsController({
    role,
    appStore,
    shortcutStore,
    dockStore: auxiliaryDockStore,
    commands: settingsCommands,
    listen,
    toast: showToast,
    t: (key, options) => i18next.t(key, options),
});

registerUpdateSettingsSave(() => settings.flush());

if (role === "main")
    void showDatabaseNotice({ getNotice: getDatabaseNotice, toast: showToast, t: (key, options) => i18next.t(key, options) });

createRoot(document.getElementById("root")!).render(
    <StrictMode>
        <ErrorBoundary scope="app">
            <AppFrame role={role} settings={settings} />
        </ErrorBoundary>
    </StrictMode>,
);

// The five lines that "copy diagnostics" puts on the clipboard.
import { APP_ID, APP_NAME, APP_VERSION } from "../../../application-update/releaseInfo";

export function diagnosticsText(userAgent: string, now: Date): string {
    return [`Application: ${APP_NAME}`, `Version: v${APP_VERSION}`, `App ID: ${APP_ID}`, `Platform: ${userAgent}`, `Timestamp: ${now.toISOString()}`].join("\n");
}

/** The open-source components this build is made of, with their licences. */
export const OPEN_SOURCE_NOTICES: readonly { name: string; license: string }[] = [
    { name: "React", license: "MIT" },
    { name: "Ant Design", license: "MIT" },
    { name: "Zustand", license: "MIT" },
    { name: "i18next", license: "MIT" },
    { name: "xterm.js", license: "MIT" },
    { name: "nlohmann/json", license: "MIT" },
    { name: "{fmt}", license: "MIT" },
    { name: "Boost (Asio, Beast)", license: "BSL-1.0" },
    { name: "libcurl", license: "curl" },
    { name: "SQLite", license: "Public domain" },
    { name: "OpenSSL", license: "Apache-2.0" },
    { name: "GTK 3, WebKitGTK, GLib", license: "LGPL-2.1+" },
    { name: "libsecret", license: "LGPL-2.1+" },
];

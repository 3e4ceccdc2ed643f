// What the interface knows of its own release: the version it was built as, the application id,
// and where a user finds the project and its downloads.
export const APP_NAME = "Mivora";
export const APP_VERSION = "1.8.38";
export const APP_ID = "com.mivora.desktop";
export const PROJECT_PAGE_URL = "https://github.com/mivora-app/mivora";

/** The release page of one version, with its packages to download by hand. */
export function versionDownloadPage(version: string): string {
    return `${PROJECT_PAGE_URL}/releases/tag/v${encodeURIComponent(version)}`;
}

/** The project's list of releases. */
export const RELEASES_PAGE_URL = `${PROJECT_PAGE_URL}/releases`;

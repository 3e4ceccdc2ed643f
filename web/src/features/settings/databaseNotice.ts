// The notice of a damaged application database: the back end kept the file aside at start and began
// on a fresh one. The main window shows it until the user closes it.
import { invoke } from "../../bridge";
import type { ShowToast } from "../../toast/showToast";

export interface DatabaseNotice {
    file: string;
    keptAs: string;
}

/** The notice of this run, or null when the database opened as it was. */
export async function getDatabaseNotice(): Promise<DatabaseNotice | null> {
    const answer = await invoke<unknown>("get_database_notice", {});
    if (answer === null || typeof answer !== "object") return null;
    const { file, keptAs } = answer as Record<string, unknown>;
    return typeof file === "string" && typeof keptAs === "string" ? { file, keptAs } : null;
}

export const DATABASE_NOTICE_TOAST_KEY = "mivora-database-notice";

export interface DatabaseNoticeDeps {
    getNotice: () => Promise<DatabaseNotice | null>;
    toast: Pick<ShowToast, "warning">;
    t: (key: string, options?: Record<string, unknown>) => string;
}

/** Shows the notice when there is one; a failing question is only logged. */
export async function showDatabaseNotice({ getNotice, toast, t }: DatabaseNoticeDeps): Promise<boolean> {
    let notice: DatabaseNotice | null;
    try {
        notice = await getNotice();
    } catch (error) {
        console.warn("Could not ask for the database notice:", error);
        return false;
    }
    if (notice === null) return false;
    toast.warning({
        key: DATABASE_NOTICE_TOAST_KEY,
        title: t("settings.persistence.databaseReplacedTitle"),
        description: t("settings.persistence.databaseReplacedDescription", { file: notice.file, keptAs: notice.keptAs }),
        duration: 0,
    });
    return true;
}

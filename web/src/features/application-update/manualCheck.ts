// A check the user asked for: one toast (key "mivora-update") that says it runs, then that the
// application is up to date or that the check failed; a found update opens the dialog instead.
import type { Translate } from "../../i18n";
import type { ShowToast } from "../../toast/showToast";
import type { ApplicationUpdateFlow } from "./updateFlow";

export const UPDATE_TOAST_KEY = "mivora-update";

export async function checkWithToasts(flow: Pick<ApplicationUpdateFlow, "check" | "state">, toast: ShowToast, t: Translate): Promise<void> {
    toast.info({ key: UPDATE_TOAST_KEY, title: t("settings.quickMenu.checkingForUpdate"), duration: 0 });
    const outcome = await flow.check({ manual: true });
    if (outcome === "up-to-date") toast.success({ key: UPDATE_TOAST_KEY, title: t("settings.quickMenu.upToDate", { version: flow.state.currentVersion }) });
    else if (outcome === "error" && !flow.state.modalOpen) toast.error({ key: UPDATE_TOAST_KEY, title: t("settings.quickMenu.updateCheckFailed") });
    else toast.destroy(UPDATE_TOAST_KEY);
}

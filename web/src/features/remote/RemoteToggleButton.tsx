// The title bar's button that shows or hides the remote hosts' workspace.
import { useTranslation } from "react-i18next";
import { useRemote } from "./remoteHooks";
import { remoteWorkspace } from "./remoteWorkspaceStore";

export function RemoteToggleButton() {
    const { t } = useTranslation();
    const visible = useRemote((state) => state.visible);
    return (
        <button type="button" data-action="remote-workspace-toggle" aria-pressed={visible} className={visible ? "mivora-remote-toggle is-active" : "mivora-remote-toggle"} onClick={() => remoteWorkspace().setVisible(!visible)}>
            {t("remote.workspaceTitle")}
        </button>
    );
}

// The remote workspace in the main window: its sidebar and stage while shown. The stage is mounted
// the first time the workspace is shown and stays mounted (hidden) afterwards, so open remote
// terminals keep their emulators.
import { RemoteSidebarPanel } from "./RemoteSidebarPanel";
import { RemoteWorkbenchMain } from "./RemoteWorkbenchMain";
import { RemoteWorkspaceModals } from "./RemoteWorkspaceModals";
import { useRemote } from "../remoteHooks";
import "./remote.css";

export default function RemoteWorkspaceView() {
    const visible = useRemote((state) => state.visible);
    return (
        <>
            <section className="mivora-remote-workspace" data-remote-workspace="" style={{ display: visible ? undefined : "none" }}>
                {visible && <RemoteSidebarPanel />}
                <RemoteWorkbenchMain visible={visible} />
            </section>
            <RemoteWorkspaceModals />
        </>
    );
}

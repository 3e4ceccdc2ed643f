// The dock's question before it ends running processes.
import { Modal } from "antd";
import { i18next } from "../../i18n";

/** "auxiliaryDock.closeProcessesTitle", answered by the user: true to close. */
export function confirmCloseProcesses(count: number): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({
            title: i18next.t("auxiliaryDock.closeProcessesTitle"),
            content: i18next.t("auxiliaryDock.closeProcessesContent", { count }),
            okText: i18next.t("auxiliaryDock.closeProcessesConfirm"),
            okButtonProps: { danger: true, ...({ "data-action": "dock-confirm-close" } as object) },
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
        });
    });
}

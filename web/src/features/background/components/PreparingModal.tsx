// Shown while the window saves its state before closing or before the application exits. It
// cannot be dismissed; the flow that opened it closes it.
import { Modal, Spin } from "antd";
import { useTranslation } from "react-i18next";
import "../../../components/prompts.css";

export interface PreparingModalProps {
    open: boolean;
    kind: "close" | "exit";
}

export function PreparingModal({ open, kind }: PreparingModalProps) {
    const { t } = useTranslation();
    return (
        <Modal
            open={open}
            width={360}
            footer={null}
            closable={false}
            mask={{ closable: false }}
            keyboard={false}
            centered
            destroyOnHidden
            modalRender={(node) => (
                <div data-dialog="preparing" data-kind={kind}>
                    {node}
                </div>
            )}
        >
            <div className="mivora-preparing" role="status" aria-live="polite">
                <Spin />
                <span>{t(kind === "close" ? "background.preparingClose" : "background.preparingExit")}</span>
            </div>
        </Modal>
    );
}

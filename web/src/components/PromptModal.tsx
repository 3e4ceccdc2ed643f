// The frame the window's prompts share: a dialog without the kit's footer, built afresh on every
// opening and named by `data-dialog`. While `busy` nothing dismisses it: not Escape, not the close
// button, not a click on the mask.
import type { ReactNode } from "react";
import { Modal } from "antd";

export interface PromptModalProps {
    open: boolean;
    width: number;
    title: ReactNode;
    busy: boolean;
    /** The `data-dialog` name, and any further data attributes of the dialog's element. */
    dialog: string;
    data?: Record<`data-${string}`, string>;
    /** Whether a click on the mask dismisses the prompt while it is not busy. */
    maskClosable?: boolean;
    onCancel(): void;
    children: ReactNode;
}

export function PromptModal({ open, width, title, busy, dialog, data, maskClosable = true, onCancel, children }: PromptModalProps) {
    return (
        <Modal
            open={open}
            width={width}
            title={title}
            footer={null}
            mask={{ closable: maskClosable && !busy }}
            keyboard={!busy}
            closable={!busy}
            onCancel={onCancel}
            destroyOnHidden
            modalRender={(node) => (
                <div data-dialog={dialog} {...data}>
                    {node}
                </div>
            )}
        >
            {children}
        </Modal>
    );
}

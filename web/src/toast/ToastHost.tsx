// The toast host: bottom right, 20 px from the bottom, at most three visible and stacked from three
// on, paused while hovered, with a progress bar while a duration runs.
import { notification } from "antd";
import { useEffect, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { bindToastSink, type ToastRequest } from "./showToast";
import { collapseToastText } from "./toastText";
import "./toast.css";

function ToastText({ text }: { text: string }) {
    const { t } = useTranslation();
    const [expanded, setExpanded] = useState(false);
    const [copied, setCopied] = useState(false);
    const collapsed = collapseToastText(text);

    useEffect(() => {
        if (!copied) return;
        const timer = setTimeout(() => setCopied(false), 1500);
        return () => clearTimeout(timer);
    }, [copied]);

    if (!collapsed.truncated) return <span className="mivora-toast-text">{text}</span>;

    const toggle = () => setExpanded((value) => !value);
    const onKeyDown = (event: KeyboardEvent) => {
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            toggle();
        }
    };
    const copy = () => {
        void navigator.clipboard?.writeText(text).then(
            () => setCopied(true),
            () => undefined,
        );
    };
    return (
        <span className="mivora-toast-long">
            <span
                className={expanded ? "mivora-toast-text mivora-toast-text-expanded" : "mivora-toast-text"}
                role="button"
                tabIndex={0}
                aria-expanded={expanded}
                title={expanded ? t("common.collapse") : t("common.expand")}
                onClick={toggle}
                onKeyDown={onKeyDown}
            >
                {expanded ? text : collapsed.text}
            </span>
            <span className="mivora-toast-actions">
                <button type="button" className="mivora-toast-link" onClick={toggle}>
                    {expanded ? t("common.collapse") : t("common.expand")}
                </button>
                <button type="button" className="mivora-toast-link" onClick={copy}>
                    {copied ? t("common.copied") : t("common.copy")}
                </button>
            </span>
        </span>
    );
}

export function ToastHost() {
    const [api, holder] = notification.useNotification({
        placement: "bottomRight",
        bottom: 20,
        maxCount: 3,
        stack: { threshold: 3 },
        pauseOnHover: true,
        showProgress: true,
    });

    useEffect(
        () =>
            bindToastSink({
                open(request: ToastRequest) {
                    api[request.kind]({
                        key: request.key,
                        title: request.title === undefined ? undefined : <ToastText text={request.title} />,
                        description: request.description === undefined ? undefined : <ToastText text={request.description} />,
                        duration: request.duration === 0 ? false : request.duration,
                        showProgress: request.duration !== 0,
                        pauseOnHover: true,
                        role: request.role,
                        onClick: request.onClick,
                        onClose: request.onClose,
                        className: `mivora-toast mivora-toast-${request.kind}`,
                    });
                },
                destroy(key: string) {
                    api.destroy(key);
                },
            }),
        [api],
    );

    return holder;
}

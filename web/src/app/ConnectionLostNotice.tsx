// What a window shows once its application is gone (quit, restarted, or the socket lost for good):
// a notice over the whole page that says so and offers a reload, so that typing into a page that
// can no longer deliver it does not look like it works. A socket lost only for a moment (the
// bridge reconnects within its first attempts) shows nothing; the notice goes when the bridge is
// back.
import { useEffect, useRef, useState } from "react";
import { Button } from "antd";
import { useTranslation } from "react-i18next";
import { bridgeConnectionState, onBridgeConnectionState, type ConnectionState } from "../bridge";
import "./connectionLostNotice.css";

/** How long a lost connection may last before the page says so. */
export const CONNECTION_LOST_GRACE_MS = 1500;

export interface ConnectionSource {
    current(): ConnectionState;
    subscribe(handler: (state: ConnectionState) => void): () => void;
}

const bridgeSource: ConnectionSource = { current: bridgeConnectionState, subscribe: onBridgeConnectionState };

/** Whether the connection has been gone for longer than the grace period (at once when it ended). */
export function useConnectionLost(source: ConnectionSource = bridgeSource, graceMs = CONNECTION_LOST_GRACE_MS): boolean {
    const [lost, setLost] = useState(() => source.current() === "ended");
    useEffect(() => {
        let timer: ReturnType<typeof setTimeout> | null = null;
        let previous: ConnectionState | null = null;
        const follow = (state: ConnectionState) => {
            // Another failed attempt while lost does not start the grace period over.
            if (state === previous) return;
            previous = state;
            if (timer !== null) clearTimeout(timer);
            timer = null;
            if (state === "ended") setLost(true);
            else if (state === "lost") timer = setTimeout(() => setLost(true), graceMs);
            else setLost(false);
        };
        const stop = source.subscribe(follow);
        follow(source.current());
        return () => {
            stop();
            if (timer !== null) clearTimeout(timer);
        };
    }, [source, graceMs]);
    return lost;
}

export interface ConnectionLostNoticeProps {
    source?: ConnectionSource;
    graceMs?: number;
    onReload?(): void;
}

export function ConnectionLostNotice({ source, graceMs, onReload = () => window.location.reload() }: ConnectionLostNoticeProps) {
    const { t } = useTranslation();
    const lost = useConnectionLost(source, graceMs);
    const reload = useRef<HTMLButtonElement>(null);
    useEffect(() => {
        if (!lost) return;
        // Keys must not go on into a terminal that can no longer deliver them.
        if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
        reload.current?.focus();
    }, [lost]);
    if (!lost) return null;
    return (
        <div className="mivora-connection-lost" data-notice="connection-lost" role="alertdialog" aria-modal="true" aria-labelledby="mivora-connection-lost-title">
            <div className="mivora-connection-lost-body">
                <h2 id="mivora-connection-lost-title" className="mivora-connection-lost-title">
                    {t("common.connectionLostTitle")}
                </h2>
                <p className="mivora-connection-lost-description">{t("common.connectionLostDescription")}</p>
                <Button ref={reload} type="primary" data-action="reload-page" autoInsertSpace={false} onClick={() => onReload()}>
                    {t("common.connectionLostReload")}
                </Button>
            </div>
        </div>
    );
}

// The main page: the window "main" and every project window.
import { useEffect, useState } from "react";
import { useAppStore } from "../../app/appStores";
import { MainWindowFrame } from "../../main-window/MainWindowFrame";
import { currentWindowLabel } from "../../shell";
import "./mainWindow.css";

export default function MainWindow() {
    const ready = useAppStore((state) => state.persistentSettingsReady);
    const [label, setLabel] = useState<string | null>(null);

    useEffect(() => {
        let alive = true;
        void currentWindowLabel().then((value) => {
            if (alive) setLabel(value);
        });
        return () => {
            alive = false;
        };
    }, []);

    return (
        <main className="mivora-main" data-settings-ready={ready ? "true" : "false"}>
            <h1>Mivora</h1>
            {label !== null && (
                <p className="mivora-main-label" data-testid="window-label">
                    {label}
                </p>
            )}
            {ready && <MainWindowFrame />}
        </main>
    );
}

// The main page: the window "main" and every project window.
import { useEffect, useState } from "react";
import { useAppStore } from "../../app/appStores";
import { MainWindowFrame } from "../../main-window/MainWindowFrame";
import { currentWindowLabel } from "../../bridge";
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

    // The window's label is on the root element for tools and tests; the frame draws the title.
    return (
        <main className="mivora-main" data-settings-ready={ready ? "true" : "false"} data-window-label={label ?? undefined}>
            {ready && <MainWindowFrame />}
        </main>
    );
}

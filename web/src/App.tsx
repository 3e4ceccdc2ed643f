import { useEffect, useState } from "react";
import { currentWindowLabel } from "./shell";

export function App() {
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
        <main className="app">
            <h1>Mivora</h1>
            {label !== null && <p className="window-label" data-testid="window-label">{label}</p>}
        </main>
    );
}

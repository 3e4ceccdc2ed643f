import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { currentWindowLabel, emit, emitTo, invoke, listen, startBridge, type MivoraShell } from "./shell";
import "./styles.css";

declare global {
    interface Window {
        /** The bridge functions, for end-to-end tests that drive the real page module. */
        __MIVORA_SHELL__: MivoraShell;
    }
}

startBridge();
window.__MIVORA_SHELL__ = { invoke, listen, emit, emitTo, currentWindowLabel };

createRoot(document.getElementById("root")!).render(
    <StrictMode>
        <App />
    </StrictMode>,
);

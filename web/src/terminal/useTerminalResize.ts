// The view's size, visibility and renderer: the grid is fitted to the view's box whenever the box
// changes and the process's grid reconciled with it (see `ResizeReconciler`); a view that becomes
// visible is repainted (and takes a WebGL renderer from the pool when it uses one); other parts of
// the window may ask the view to re-measure or to clear its screen.
import { WebglAddon } from "@xterm/addon-webgl";
import type { RefObject } from "react";
import { listen } from "../bridge";
import { appStore } from "../app/appStores";
import { ptyGetSize, ptyResize } from "./commands";
import { noop } from "./outputStage";
import { ResizeReconciler } from "./resizeReconciler";
import { useTerminalPart, type TerminalMountHandle } from "./terminalMount";
import { wantsWebgl, webglPool } from "./webglPool";

export interface TerminalResize {
    reconciler: ResizeReconciler;
    /** Fits the grid to the view's box and has the process follow (not while a saved screen is
     * being restored). */
    refit(): void;
}

export function useTerminalResize(mount: TerminalMountHandle): RefObject<TerminalResize | null> {
    return useTerminalPart(mount, (current) => {
        const { term, fit, sessionId } = current;
        const reconciler = new ResizeReconciler({
            measure: () => {
                if (!current.visible()) return null;
                fit.fit();
                return { rows: term.rows, cols: term.cols };
            },
            // The saved screen is written at its own grid: the process is sized once it is shown.
            isActive: () => current.acceptsInput() && !current.restoring,
            getSize: () => ptyGetSize(sessionId),
            resize: (rows, cols, instanceId) => ptyResize(sessionId, rows, cols, instanceId),
            logger: console,
        });
        current.onDispose(() => reconciler.dispose());

        const renderer = current.initial.renderer ?? appStore.getState().terminalRenderer ?? "auto";
        let webgl: WebglAddon | null = null;
        const webglEntry =
            wantsWebgl(renderer)
                ? webglPool().register(
                      {
                          activate: () => {
                              const addon = new WebglAddon();
                              addon.onContextLoss(() => webglEntry?.contextLost());
                              term.loadAddon(addon);
                              webgl = addon;
                              return true;
                          },
                          deactivate: () => {
                              const addon = webgl;
                              webgl = null;
                              addon?.dispose();
                          },
                      },
                      sessionId,
                  )
                : null;
        if (webglEntry !== null) current.onDispose(() => webglEntry.dispose());

        let wasVisible = false;
        let repaintFrame: number | null = null;
        const becameVisible = () => {
            webglEntry?.shown();
            if (typeof requestAnimationFrame !== "function") return;
            if (repaintFrame !== null) cancelAnimationFrame(repaintFrame);
            repaintFrame = requestAnimationFrame(() => {
                repaintFrame = requestAnimationFrame(() => {
                    repaintFrame = null;
                    if (!current.disposed) term.refresh(0, term.rows - 1);
                });
            });
        };
        current.onDispose(() => {
            if (repaintFrame !== null) cancelAnimationFrame(repaintFrame);
        });
        const refit = () => {
            // Fitting in the middle of a restore would reflow the saved screen while it is being
            // written; the restore fits the view when it is done.
            if (current.restoring) return;
            const now = current.visible();
            const shown = now && !wasVisible;
            wasVisible = now;
            if (!now) return;
            fit.fit();
            if (shown) becameVisible();
            reconciler.visible();
            reconciler.request();
        };
        const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(refit);
        observer?.observe(current.container);
        current.onDispose(() => observer?.disconnect());
        refit();

        // Window events: another part of the window asks for a re-measure or a cleared screen.
        const windowEvents: Array<Promise<() => void>> = [
            listen<{ sessionId?: unknown }>("terminal:layout-sync", (payload) => {
                if (payload?.sessionId === sessionId) refit();
            }),
            listen<{ sessionId?: unknown }>("terminal:clear", (payload) => {
                if (payload?.sessionId === sessionId) term.clear();
            }),
        ];
        current.onDispose(() => {
            for (const registration of windowEvents) registration.then((stop) => stop(), noop);
        });
        for (const registration of windowEvents) registration.catch((error: unknown) => console.warn("Could not listen to terminal window events:", error));

        return { reconciler, refit };
    });
}

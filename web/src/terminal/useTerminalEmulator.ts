// The emulator of a terminal view: an xterm.js terminal opened in the view's box with the fit and
// Unicode 11 add-ons, made afresh for each session and disposed last when the view goes. Selection
// redraws that change nothing are skipped (see `skipEmptySelectionRedraws`), and the selection is
// drawn by the view's overlay (see `installSelectionOverlay`).
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, type RefObject } from "react";
import { appStore } from "../app/appStores";
import { installSelectionOverlay, withTransparentSelection } from "../features/terminal-extras/selectionOverlay";
import { skipEmptySelectionRedraws } from "./renderEconomy";
import { stableCursorOf, TerminalMount, type TerminalMountHandle, type TerminalViewState } from "./terminalMount";

export function useTerminalEmulator(box: RefObject<HTMLDivElement | null>, view: TerminalViewState): TerminalMountHandle {
    const ref = useRef<TerminalMount | null>(null);
    const sessionId = view.props.current.sessionId;
    useEffect(() => {
        const container = box.current;
        if (container === null) return;
        const settings = appStore.getState();
        const initial = view.props.current;
        const term = new Terminal({
            allowProposedApi: true,
            fontSize: initial.fontSize ?? settings.terminalFontSize ?? 14,
            fontFamily: initial.fontFamily ?? "monospace",
            scrollback: initial.scrollback ?? settings.terminalScrollback ?? 5000,
            cursorBlink: stableCursorOf(initial) ? false : (initial.cursorBlink ?? settings.terminalCursorBlink ?? false),
            minimumContrastRatio: initial.minimumContrastRatio ?? 4.5,
            theme: withTransparentSelection(initial.theme),
            disableStdin: !view.acceptsInput.current,
        });
        const fit = new FitAddon();
        term.loadAddon(fit);
        term.loadAddon(new Unicode11Addon());
        term.unicode.activeVersion = "11";
        term.open(container);
        skipEmptySelectionRedraws(term);
        const mount = new TerminalMount(term, fit, container, view);
        const overlay = installSelectionOverlay(term, container, initial.theme);
        mount.selectionOverlay = overlay;
        mount.onDispose(() => overlay.dispose());
        ref.current = mount;
        initial.onEmulator?.(term);
        return () => {
            ref.current = null;
            view.props.current.onEmulator?.(null);
            mount.dispose();
        };
    }, [box, view, sessionId]);
    return { ref, key: sessionId };
}

// Whether the window's new-session dialog is open. The shortcut, the tab bar's button and the
// dock's open it; the dialog closes itself.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

interface DialogState {
    /** Counts the openings: each one resets the dialog. */
    opening: number;
    open: boolean;
    /** Where the session the dialog creates is shown: a workspace tab, or a task of the dock. */
    target: "workspace" | "auxiliary";
}

export const newSessionDialogState = createStore<DialogState>()(() => ({ opening: 0, open: false, target: "workspace" }));

export function openNewSessionDialog(target: "workspace" | "auxiliary" = "workspace"): void {
    newSessionDialogState.setState((state) => ({ opening: state.opening + 1, open: true, target }));
}

export function closeNewSessionDialog(): void {
    newSessionDialogState.setState({ open: false });
}

export function useNewSessionDialogState<T>(select: (state: DialogState) => T): T {
    return useStore(newSessionDialogState, select);
}

// Whether the window's new-session dialog is open. The shortcut, the tab bar's button and the
// dock's open it; the dialog closes itself.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

interface DialogState {
    /** Counts the openings: each one resets the dialog. */
    opening: number;
    open: boolean;
}

export const newSessionDialogState = createStore<DialogState>()(() => ({ opening: 0, open: false }));

export function openNewSessionDialog(): void {
    newSessionDialogState.setState((state) => ({ opening: state.opening + 1, open: true }));
}

export function closeNewSessionDialog(): void {
    newSessionDialogState.setState({ open: false });
}

export function useNewSessionDialogState<T>(select: (state: DialogState) => T): T {
    return useStore(newSessionDialogState, select);
}

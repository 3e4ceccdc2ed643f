// The main window frame's own state (dialogs, open flows, previews), as a component reads it.
import { useStore } from "zustand";
import type { FrameUiState, MainWindowController } from "./mainWindowController";

export function useUi<T>(controller: MainWindowController, select: (state: FrameUiState) => T): T {
    return useStore(controller.ui, select);
}

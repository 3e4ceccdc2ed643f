// Reading the dock's state from a component.
import { useSyncExternalStore } from "react";
import type { AuxiliaryDockController } from "./dockController";
import type { DockState } from "./dockTabs";

export function useDockState<T>(dock: AuxiliaryDockController, select: (state: DockState) => T): T {
    return useSyncExternalStore(
        (listener) => dock.state.subscribe(listener),
        () => select(dock.state.getState()),
    );
}

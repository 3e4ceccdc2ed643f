// Workspace recovery's part of the window's store: where the window stands in restoring its
// project (never written to browser storage).
import type { SliceCreator } from "../../stores/slice";

export type RecoveryPhase = "idle" | "loading" | "ready" | "error";

export interface RecoverySlice {
    workspaceRecoveryPhase: RecoveryPhase;
    setRecoveryPhase(phase: RecoveryPhase): void;
}

export const createRecoverySlice: SliceCreator<RecoverySlice> = (set) => ({
    workspaceRecoveryPhase: "idle",
    setRecoveryPhase(phase) {
        set({ workspaceRecoveryPhase: phase });
    },
});

export function rehydrateRecovery(): Pick<RecoverySlice, "workspaceRecoveryPhase"> {
    return { workspaceRecoveryPhase: "idle" };
}

// The view's recovery checkpoints: while it is mounted its screen is saved a while after its
// output changed it (see `checkpoints`).
import type { RefObject } from "react";
import { registerTerminalCheckpoint, type CheckpointRegistration } from "./checkpoints";
import { useTerminalPart, type TerminalMountHandle } from "./terminalMount";

export function useTerminalCheckpoints(mount: TerminalMountHandle): RefObject<CheckpointRegistration | null> {
    return useTerminalPart(mount, (current) => {
        const checkpoint = registerTerminalCheckpoint({
            projectPath: current.initial.projectPath,
            sessionId: current.sessionId,
            terminal: current.term,
            isVisible: () => current.visible(),
        });
        current.onDispose(() => checkpoint.dispose());
        return checkpoint;
    });
}

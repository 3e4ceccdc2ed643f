// Session snapshots for the remote workspace tests.
import type { RemoteSessionSnapshot } from "./remoteModel";

export function snapshot(overrides: Partial<RemoteSessionSnapshot> = {}): RemoteSessionSnapshot {
    return {
        id: "s1", instanceId: "i1", agentId: "shell", cwd: "/home/u", title: "shell", pid: 42, processState: "running", taskState: "waiting",
        revision: 1, createdAt: 1000, exitCode: null, hookObserved: false, outputStart: 0, outputEnd: 0, rows: 32, cols: 100, ...overrides,
    };
}

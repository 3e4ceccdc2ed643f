import { beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", () => ({ invoke: vi.fn(async () => null) }));

import { initI18n } from "../../i18n";
import { DEFAULT_AGENT_PERMISSIONS, withPermissions, type AgentPermissionDefaults } from "../../agents/agentPermissions";
import { AGENT_IDS, type AgentId } from "../../agents/agentProfiles";
import type { SpawnPtyArgs } from "../../terminal/commands";
import { createAgentSession, type SessionLauncherDeps } from "../sessions/sessionLauncher";
import type { WorkspaceSession } from "../sessions/sessionTypes";
import { commandPreview, spawnedCommandLine } from "./commandPreview";
import { dialogPermissions, LAUNCH_OPTIONS } from "./newSessionModel";

const SESSION = "0b5c4a53-3f7e-4a55-9d0e-6c1c2f6b8f11";

beforeAll(() => {
    initI18n();
});

/** What createAgentSession hands to spawn_pty for this dialog choice. */
async function spawnedFor(agentId: AgentId, permissions: AgentPermissionDefaults): Promise<SpawnPtyArgs> {
    const sessions = new Map<string, WorkspaceSession>();
    let spawned: SpawnPtyArgs | null = null;
    const deps: SessionLauncherDeps = {
        store: {
            get: (id) => sessions.get(id),
            list: () => [...sessions.values()],
            add: (session) => void sessions.set(session.id, session),
            update: (id, patch) => void sessions.set(id, { ...sessions.get(id)!, ...patch }),
            remove: (id) => void sessions.delete(id),
        },
        permissionDefaults: () => DEFAULT_AGENT_PERMISSIONS,
        waitForView: async () => undefined,
        commands: {
            spawnPty: async (args) => void (spawned = args),
            closePty: async () => undefined,
            cleanupSessionProcess: async () => undefined,
        },
        notifyError: (notice) => {
            throw new Error(notice.title);
        },
    };
    await createAgentSession(deps, { projectPath: "/work/p", agentId, name: "N", permissions, sessionId: SESSION, titleSource: "default" });
    if (spawned === null) throw new Error("nothing spawned");
    return spawned;
}

const YOLO: AgentPermissionDefaults = withPermissions(DEFAULT_AGENT_PERMISSIONS, {
    claude: { skipPermissions: true },
    codex: { yolo: true },
    antigravity: { dangerouslySkipPermissions: true, sandbox: true },
});
const CODEX_STRICT = withPermissions(DEFAULT_AGENT_PERMISSIONS, { codex: { approvalMode: "never", sandboxMode: "read-only" } });

// Every agent with every value of its option, over the built-in defaults and over two others.
const CASES: Array<[AgentId, string | undefined, AgentPermissionDefaults]> = AGENT_IDS.flatMap((agentId) =>
    [DEFAULT_AGENT_PERMISSIONS, YOLO, CODEX_STRICT].flatMap((base) => (LAUNCH_OPTIONS[agentId]?.values ?? [undefined]).map((value): [AgentId, string | undefined, AgentPermissionDefaults] => [agentId, value, base])),
);

describe("the command preview", () => {
    it.each(CASES)("for %s with %s is the line the launch runs", async (agentId, value, base) => {
        const permissions = dialogPermissions(base, agentId, value);
        const spawned = await spawnedFor(agentId, permissions);
        const preview = commandPreview({ sessionId: SESSION, projectPath: "/work/p", name: "N", agentId, permissions });
        expect(preview).toBe(spawnedCommandLine(spawned));
        if (spawned.startupCommand !== null) expect(preview).toBe(spawned.startupCommand);
    });

    it.each<[AgentId, string | undefined, AgentPermissionDefaults, string]>([
        ["claude", undefined, DEFAULT_AGENT_PERMISSIONS, `claude --session-id ${SESSION}`],
        ["claude", "xhigh", YOLO, `claude --dangerously-skip-permissions --effort xhigh --session-id ${SESSION}`],
        ["codex", "high", DEFAULT_AGENT_PERMISSIONS, "codex -c model_reasoning_effort=high"],
        ["codex", "inherit", CODEX_STRICT, "codex --ask-for-approval never --sandbox read-only"],
        ["codex", "low", YOLO, "codex --dangerously-bypass-approvals-and-sandbox -c model_reasoning_effort=low"],
        ["antigravity", "plan", DEFAULT_AGENT_PERMISSIONS, "agy --mode plan"],
        ["antigravity", "inherit", DEFAULT_AGENT_PERMISSIONS, "agy"],
        ["antigravity", "accept-edits", YOLO, "agy --dangerously-skip-permissions --sandbox --mode accept-edits"],
        ["qoder", "bypass_permissions", DEFAULT_AGENT_PERMISSIONS, "qoderclicn --permission-mode bypass_permissions"],
        ["opencode", undefined, YOLO, "opencode"],
        ["pi", undefined, DEFAULT_AGENT_PERMISSIONS, `pi --session-id ${SESSION}`],
    ])("for %s with %s over its defaults reads exactly", (agentId, value, base, line) => {
        expect(commandPreview({ sessionId: SESSION, projectPath: "/work/p", name: "N", agentId, permissions: dialogPermissions(base, agentId, value) })).toBe(line);
    });
});

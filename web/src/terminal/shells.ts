// The user's shells a terminal can run instead of an agent. The stored ids stay "powershell" and
// "cmd"; the application runs the user's login shell for "powershell" and /bin/sh for "cmd", and
// the interface labels them by what they run.

export const PLAIN_SHELLS = ["powershell", "cmd"] as const;
export type ShellId = (typeof PLAIN_SHELLS)[number];

export const SHELL_LABELS: Readonly<Record<ShellId, string>> = {
    powershell: "Shell",
    cmd: "sh",
};

export function isPlainShell(agentId: string | null | undefined): agentId is ShellId {
    return agentId === "powershell" || agentId === "cmd";
}

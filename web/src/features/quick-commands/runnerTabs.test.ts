import { execFileSync, spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { addRunnerTab, reportedExitCode, tabAfterExit, wrapRunnerCommand, type RunnerStatus, type RunnerTab } from "./runnerTabs";

function tab(id: string, status: RunnerStatus): RunnerTab {
    return { id, sessionId: id, commandId: id, commandLabel: id, commandText: "ls", projectPath: "/p", shell: "powershell", status, exitCode: null, startTime: 1, endTime: null };
}

// Runs the wrapped line the way the runner's shell would, in bash and in the system's sh. The line
// is typed into a terminal, so it must hold no control character.
function runWrapped(command: string): { status: number | null; stdout: string } {
    const line = wrapRunnerCommand(command);
    expect(/[\u0000-\u001f\u007f]/.test(line), line).toBe(false);
    const bash = spawnSync("bash", ["--norc", "--noprofile", "-c", line], { encoding: "utf8", timeout: 30_000 });
    const sh = spawnSync("sh", ["-c", line], { encoding: "utf8", timeout: 30_000 });
    expect([sh.status, sh.stdout]).toEqual([bash.status, bash.stdout]);
    return { status: bash.status, stdout: bash.stdout };
}

describe("runner tabs", () => {
    it("a ninth run replaces the oldest finished tab, or the first when all are live", () => {
        const finished = ["a", "b", "c", "d", "e", "f", "g", "h"].map((id, i) => tab(id, i < 2 ? "running" : "success"));
        const added = addRunnerTab(finished, tab("new", "starting"));
        expect(added.replaced?.id).toBe("c");
        expect(added.tabs.map((t) => t.id)).toEqual(["a", "b", "new", "d", "e", "f", "g", "h"]);
        const live = finished.map((t) => ({ ...t, status: "running" as const }));
        expect(addRunnerTab(live, tab("new", "starting")).replaced?.id).toBe("a");
        expect(addRunnerTab(finished.slice(0, 7), tab("new", "starting")).tabs).toHaveLength(8);
    });

    it("maps the exit to the tab's status", () => {
        const cases: [RunnerStatus, number | null | undefined, boolean, RunnerStatus, number | null][] = [
            ["running", 0, false, "success", 0],
            ["running", 3, false, "error", 3],
            ["running", null, false, "completed", null],
            ["running", 3, true, "stopped", null],
            ["success", undefined, false, "success", null],
            ["stopped", 0, false, "stopped", null],
        ];
        for (const [before, code, stopping, after, exitCode] of cases) {
            const next = tabAfterExit(tab("t", before), code, stopping, 5);
            expect([next.status, next.exitCode], `${before} ${code}`).toEqual([after, exitCode]);
        }
    });
});

describe("the runner's shell line", () => {
    it("runs multi-line commands as written and reports the exit code by OSC 133 D", () => {
        const heredoc = runWrapped("cat <<'EOF'\nline one\n  $HOME stays\nEOF\nif true; then\n  echo inside\nfi\nexit 3");
        expect(heredoc.status).toBe(3);
        expect(heredoc.stdout).toContain("line one\n  $HOME stays\ninside\n");
        expect(reportedExitCode(heredoc.stdout)).toBe(3);
    });

    it("keeps tabs, percent signs, backslashes and a leading dash of multi-line scripts", () => {
        const script = runWrapped("-not-a-command 2>/dev/null || true\r\nprintf '%s\\n' 'a\tb 100% c\\d'\n");
        expect(script.stdout.startsWith("a\tb 100% c\\d\n")).toBe(true);
        expect(script.status).toBe(0);
    });

    it("keeps quotes and dollars literal", () => {
        const quoted = runWrapped(`printf '%s\\n' "it's" '$(x);$y'`);
        expect(quoted.status).toBe(0);
        expect(quoted.stdout.startsWith("it's\n$(x);$y\n")).toBe(true);
        expect(reportedExitCode(quoted.stdout)).toBe(0);
        expect(execFileSync("bash", ["-c", "echo ok"], { encoding: "utf8" })).toBe("ok\n");
    });
});

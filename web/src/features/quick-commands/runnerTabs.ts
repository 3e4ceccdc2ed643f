// The bottom runner's run tabs of one project, and the shell line a run types. Pure functions.
//
// A run's command goes to `sh -c` as written (its lines kept, so heredocs and `if … fi` run as
// typed); afterwards the line reports the exit status with the terminal sequence OSC 133 D and
// the shell exits with it, so the tab learns the code twice: from the sequence and from the exit.

export type RunnerStatus = "starting" | "running" | "success" | "error" | "completed" | "stopped";

export interface RunnerTab {
    id: string;
    sessionId: string;
    commandId: string;
    commandLabel: string;
    commandText: string;
    projectPath: string;
    shell: string;
    status: RunnerStatus;
    exitCode: number | null;
    startTime: number;
    endTime: number | null;
}

export const MAX_RUNNER_TABS = 8;

export function isLive(tab: Pick<RunnerTab, "status">): boolean {
    return tab.status === "starting" || tab.status === "running";
}

/** `value` as one single-quoted shell word. */
export function shellQuote(value: string): string {
    return `'${value.replace(/'/g, `'\\''`)}'`;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** `command` as the one-line shell word that gives it back: single-quoted when it has no control
 * character, else rebuilt by printf from octal escapes (the typed line must stay one line, and
 * printf is in every POSIX shell). Line endings become line feeds. */
export function runnerScriptWord(command: string): string {
    // A script that begins with "-" would read as options of sh (and of printf): a space first.
    const text = command.replace(/\r\n?/g, "\n").replace(/^-/, " -");
    if (!CONTROL.test(text)) return shellQuote(text);
    let format = "";
    for (const ch of text) {
        const code = ch.codePointAt(0)!;
        if (ch === "\\") format += "\\\\";
        else if (ch === "%") format += "%%";
        else if (code < 0x20 || code === 0x7f) format += `\\${code.toString(8).padStart(3, "0")}`;
        else format += ch;
    }
    // $(…) drops trailing line feeds only, which a script does not need.
    return `"$(printf ${shellQuote(format)})"`;
}

/** The line typed into the runner's shell for `command`. */
export function wrapRunnerCommand(command: string): string {
    return `sh -c ${runnerScriptWord(command)} ; mivora_status=$? ; printf '\\033]133;D;%s\\007' "$mivora_status" ; exit $mivora_status`;
}

/** The project's tabs with `tab` added: a ninth replaces the first tab that is not live, else the
 * first tab. Also returns the tab that went, if any. */
export function addRunnerTab(tabs: readonly RunnerTab[], tab: RunnerTab): { tabs: RunnerTab[]; replaced: RunnerTab | null } {
    if (tabs.length < MAX_RUNNER_TABS) return { tabs: [...tabs, tab], replaced: null };
    let index = tabs.findIndex((existing) => !isLive(existing));
    if (index < 0) index = 0;
    const next = [...tabs];
    const [replaced] = next.splice(index, 1, tab);
    return { tabs: next, replaced: replaced ?? null };
}

/** The tab after its process exited. `stopping`: the user stopped it. */
export function tabAfterExit(tab: RunnerTab, exitCode: number | null | undefined, stopping: boolean, now: number): RunnerTab {
    if (stopping || tab.status === "stopped") return { ...tab, status: "stopped", endTime: tab.endTime ?? now };
    if (exitCode === undefined && !isLive(tab)) return tab;
    const code = exitCode ?? null;
    const status: RunnerStatus = code === null ? "completed" : code === 0 ? "success" : "error";
    return { ...tab, status, exitCode: code, endTime: now };
}

/** The exit code an OSC 133 D sequence in `output` reports, or null. */
export function reportedExitCode(output: string): number | null {
    const matches = [...output.matchAll(/\u001b\]133;D;(-?\d+)(?:\u0007|\u001b\\)/g)];
    const last = matches.at(-1);
    return last === undefined ? null : Number(last[1]);
}

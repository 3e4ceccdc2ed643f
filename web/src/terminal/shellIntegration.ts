// Command completion in plain shells. The application's shell integration prints OSC 133 marks:
// "A;mivora=1;command-lifecycle=enabled" at each prompt, "B" where input starts, "C" when a
// command starts and "D;<exit code>" when it ends. Each ended command becomes a
// "terminal_command_complete" session event, which the notification rules turn into a notice for
// long commands.

export const SHELL_INTEGRATION_OSC = 133;
export const SHELL_INTEGRATION_TOKEN = "mivora=1";
export const COMMAND_LIFECYCLE_ENABLED = "command-lifecycle=enabled";
export const INTEGRATION_REPORT_TIMEOUT_MS = 5000;

/** "pending" until the integration announced itself or 5 s passed. */
export type ShellIntegrationState = "pending" | "available" | "command-lifecycle-unavailable" | "not-reported";

export interface TerminalCommandEvent {
    id: string;
    revision: null;
    sessionId: string;
    projectPath: string;
    sessionName: string;
    eventType: "terminal_command_complete";
    title: "";
    body: "";
    severity: "success" | "info" | "error";
    source: "terminal";
    requiresAttention: true;
    actionable: true;
    metadata: { commandId: number; durationMs: number; exitCode: number | null };
}

export interface ShellIntegrationOptions {
    sessionId: string;
    projectPath: string;
    sessionName(): string;
    emitEvent(event: TerminalCommandEvent): void;
    onStateChange?(state: ShellIntegrationState): void;
    now?: () => number;
}

export function commandSeverity(exitCode: number | null): TerminalCommandEvent["severity"] {
    if (exitCode === null) return "info";
    return exitCode === 0 ? "success" : "error";
}

/** Reads an exit code field: a whole number, else none. */
function exitCodeOf(field: string | undefined): number | null {
    if (field === undefined || !/^-?\d+$/.test(field.trim())) return null;
    const code = Number(field.trim());
    return Number.isSafeInteger(code) ? code : null;
}

export class ShellIntegration {
    private state: ShellIntegrationState = "pending";
    private commandCount = 0;
    private running: { number: number; startedAt: number } | null = null;
    private timer: ReturnType<typeof setTimeout> | null;
    private readonly now: () => number;

    constructor(private readonly options: ShellIntegrationOptions) {
        this.now = options.now ?? (() => Date.now());
        this.timer = setTimeout(() => {
            this.timer = null;
            if (this.state === "pending") this.setState("not-reported");
        }, INTEGRATION_REPORT_TIMEOUT_MS);
    }

    get currentState(): ShellIntegrationState {
        return this.state;
    }

    /** Handles the text of one OSC 133 sequence (without "133;"). Always consumes it. */
    handle(data: string): boolean {
        const [mark, ...fields] = data.split(";");
        switch (mark) {
            case "A":
                if (fields.includes(SHELL_INTEGRATION_TOKEN)) {
                    this.setState(fields.includes(COMMAND_LIFECYCLE_ENABLED) ? "available" : "command-lifecycle-unavailable");
                }
                break;
            case "C":
                if (this.state !== "available") break;
                this.commandCount += 1;
                this.running = { number: this.commandCount, startedAt: this.now() };
                break;
            case "D": {
                const command = this.running;
                if (command === null) break;
                this.running = null;
                this.emit(command, exitCodeOf(fields[0]));
                break;
            }
        }
        return true;
    }

    dispose(): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
        this.running = null;
    }

    private emit(command: { number: number; startedAt: number }, exitCode: number | null): void {
        const { sessionId, projectPath } = this.options;
        this.options.emitEvent({
            id: `terminal-command:${sessionId}:${command.number}`,
            revision: null,
            sessionId,
            projectPath,
            sessionName: this.options.sessionName(),
            eventType: "terminal_command_complete",
            title: "",
            body: "",
            severity: commandSeverity(exitCode),
            source: "terminal",
            requiresAttention: true,
            actionable: true,
            metadata: { commandId: command.number, durationMs: Math.max(0, this.now() - command.startedAt), exitCode },
        });
    }

    private setState(state: ShellIntegrationState): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
        if (state === this.state) return;
        this.state = state;
        this.options.onStateChange?.(state);
    }
}

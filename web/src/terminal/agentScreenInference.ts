// What the view can tell about an agent from its screen and the user's keys, where the agent's own
// status events say nothing:
// - An interrupt: the user sent Esc (or Ctrl+C, to an agent whose profile says Ctrl+C interrupts a
//   turn) to a running agent, and within 2 s the screen shows it stopped: the title's working
//   spinner is gone, the program status turned idle, or a new interrupt line of the agent's profile
//   appeared near the bottom. 80 ms later, if the session is still running at the remembered
//   revision, the application is asked to confirm it (infer_agent_interrupt); an agent may need Esc
//   twice in 2 s (OpenCode).
// - An answer to a prompt: the agent waits on a permission request or for input, the user types
//   (Enter alone does not answer a permission request) and the agent reports working; Enter on a
//   permission request asks at once once it was sent (infer_agent_user_response).
import { agentProfileOf } from "../agents/agentProfiles";
import type { AgentInterruptResult } from "./commands";
import type { ProgramStatus } from "./programStatus";
import type { TerminalSession, TerminalSessionPatch } from "./terminalSession";

export const INTERRUPT_WINDOW_MS = 2000;
export const INTERRUPT_CONFIRM_DELAY_MS = 80;
export const INTERRUPT_SCREEN_LINES = 12;

const ESC = "\x1b";
const CTRL_C = "\x03";

/** Braille spinner frames (Claude), circle quarters (Claude, Antigravity). */
const WORKING_TITLE = /^\s*[\u2801-\u28ff◐◓◑◒◴◵◶◷]/u;

export function isWorkingTitle(title: string): boolean {
    return WORKING_TITLE.test(title);
}

/** How many of `lines` are the agent's interrupt lines. */
export function countInterruptLines(agentId: string | null | undefined, lines: readonly string[]): number {
    const patterns = agentProfileOf(agentId)?.quirks.interruptLines ?? [];
    if (patterns.length === 0) return 0;
    return lines.filter((line) => patterns.some((pattern) => pattern.test(line.trim()))).length;
}

export type InferenceSession = Pick<TerminalSession, "status" | "statusRevision" | "agentId"> & {
    isActive?: boolean;
    lastEventType?: string | null;
};

export interface AgentScreenInferenceOptions {
    sessionId: string;
    session(): InferenceSession | undefined;
    /** The last lines of the screen, top to bottom. */
    screenTail(lineCount: number): string[];
    title(): string;
    inferInterrupt(sessionId: string, baselineRevision: number): Promise<AgentInterruptResult | null>;
    inferUserResponse(sessionId: string, baselineRevision: number, expectedEventType: string): Promise<number | null>;
    onSessionPatch(patch: TerminalSessionPatch): void;
    logger?: Pick<Console, "warn">;
    now?: () => number;
}

interface ArmedInterrupt {
    revision: number;
    deadline: number;
    titleWasWorking: boolean;
    interruptLines: number;
    evidence: boolean;
    timer: ReturnType<typeof setTimeout> | null;
}

interface PendingAnswer {
    revision: number;
    eventType: string;
    /** Enter on a permission request: ask as soon as the input was sent. */
    askWhenSent: boolean;
    asking: boolean;
}

const ANSWERABLE = new Set(["permission_request", "waiting_input"]);

export class AgentScreenInference {
    private interrupt: ArmedInterrupt | null = null;
    private lastEscAt = Number.NEGATIVE_INFINITY;
    private answer: PendingAnswer | null = null;
    private disposed = false;
    private readonly now: () => number;

    constructor(private readonly options: AgentScreenInferenceOptions) {
        this.now = options.now ?? (() => Date.now());
    }

    /** The user's input, before it is sent. */
    noteInput(data: string): void {
        if (this.disposed) return;
        const session = this.options.session();
        if (session === undefined) return;
        if (session.status === "running") this.noteInterruptKey(session, data);
        else this.noteAnswerInput(session, data);
    }

    /** `data` reached the process. */
    inputSent(data: string): void {
        const answer = this.answer;
        if (answer !== null && answer.askWhenSent && /^[\r\n]+$/.test(data)) this.askUserResponse(answer);
    }

    /** The emulator parsed output: a new interrupt line may be on the screen. */
    noteOutput(): void {
        const armed = this.liveInterrupt();
        if (armed === null || armed.evidence) return;
        const session = this.options.session();
        const lines = this.options.screenTail(INTERRUPT_SCREEN_LINES);
        if (countInterruptLines(session?.agentId, lines) > armed.interruptLines) this.evidence(armed);
    }

    noteTitle(title: string): void {
        const armed = this.liveInterrupt();
        if (armed !== null && armed.titleWasWorking && !isWorkingTitle(title)) this.evidence(armed);
    }

    noteProgramStatus(status: ProgramStatus | null): void {
        if (status === "idle") {
            const armed = this.liveInterrupt();
            if (armed !== null) this.evidence(armed);
        } else if (status === "working" && this.answer !== null) {
            this.askUserResponse(this.answer);
        }
    }

    dispose(): void {
        this.disposed = true;
        if (this.interrupt?.timer) clearTimeout(this.interrupt.timer);
        this.interrupt = null;
        this.answer = null;
    }

    private noteInterruptKey(session: InferenceSession, data: string): void {
        this.answer = null;
        const agentId = session.agentId;
        const quirks = agentProfileOf(agentId)?.quirks;
        const isEsc = data === ESC;
        // Sessions without an agent profile (plain shells) take Ctrl+C and a single Esc.
        if (!isEsc && !(data === CTRL_C && (quirks?.ctrlCInterrupts ?? true))) return;
        if (isEsc && quirks?.interruptEscPresses === 2) {
            const now = this.now();
            const second = now - this.lastEscAt <= INTERRUPT_WINDOW_MS;
            this.lastEscAt = second ? Number.NEGATIVE_INFINITY : now;
            if (!second) return;
        }
        if (this.interrupt?.timer) clearTimeout(this.interrupt.timer);
        this.interrupt = {
            revision: session.statusRevision,
            deadline: this.now() + INTERRUPT_WINDOW_MS,
            titleWasWorking: isWorkingTitle(this.options.title()),
            interruptLines: countInterruptLines(agentId, this.options.screenTail(INTERRUPT_SCREEN_LINES)),
            evidence: false,
            timer: null,
        };
    }

    private liveInterrupt(): ArmedInterrupt | null {
        const armed = this.interrupt;
        if (armed === null || this.disposed) return null;
        if (!armed.evidence && this.now() > armed.deadline) {
            this.interrupt = null;
            return null;
        }
        return armed;
    }

    private evidence(armed: ArmedInterrupt): void {
        if (armed.evidence) return;
        armed.evidence = true;
        armed.timer = setTimeout(() => this.confirmInterrupt(armed), INTERRUPT_CONFIRM_DELAY_MS);
    }

    private confirmInterrupt(armed: ArmedInterrupt): void {
        if (this.interrupt === armed) this.interrupt = null;
        if (this.disposed) return;
        const session = this.options.session();
        if (session === undefined || session.status !== "running" || session.statusRevision !== armed.revision) return;
        this.options.inferInterrupt(this.options.sessionId, armed.revision).then(
            (result) => {
                if (result === null || this.disposed) return;
                const current = this.options.session();
                if (current === undefined || current.statusRevision >= result.revision) return;
                this.options.onSessionPatch({
                    status: "waiting",
                    statusRevision: result.revision,
                    statusUpdatedAt: result.createdAt,
                    lastEventType: "interrupted",
                });
            },
            (error: unknown) => this.options.logger?.warn("Agent interrupt inference failed:", error),
        );
    }

    private noteAnswerInput(session: InferenceSession, data: string): void {
        const eventType = session.lastEventType ?? "";
        if (session.status !== "waiting" || !ANSWERABLE.has(eventType)) {
            this.answer = null;
            return;
        }
        // Mouse and focus reports are the terminal's, not the user's typing.
        if (/^\x1b\[(?:<|M|I$|O$)/.test(data)) return;
        const enterOnly = /^[\r\n]+$/.test(data);
        const pending = this.answer;
        const same = pending !== null && pending.revision === session.statusRevision && pending.eventType === eventType;
        if (eventType === "permission_request" && enterOnly) {
            if (same) pending.askWhenSent = true;
            else this.answer = { revision: session.statusRevision, eventType, askWhenSent: true, asking: false };
            return;
        }
        if (!same) this.answer = { revision: session.statusRevision, eventType, askWhenSent: false, asking: false };
    }

    private askUserResponse(answer: PendingAnswer): void {
        if (answer.asking || this.disposed) return;
        const session = this.options.session();
        if (session === undefined || session.status !== "waiting" || session.statusRevision !== answer.revision) {
            if (this.answer === answer) this.answer = null;
            return;
        }
        answer.asking = true;
        this.options.inferUserResponse(this.options.sessionId, answer.revision, answer.eventType).then(
            (revision) => {
                if (this.answer === answer) this.answer = null;
                if (revision === null || this.disposed) return;
                const current = this.options.session();
                if (current === undefined || current.statusRevision >= revision) return;
                this.options.onSessionPatch({ status: "running", statusRevision: revision, lastEventType: "user_response" });
            },
            (error: unknown) => {
                answer.asking = false;
                this.options.logger?.warn("Agent answer inference failed:", error);
            },
        );
    }
}

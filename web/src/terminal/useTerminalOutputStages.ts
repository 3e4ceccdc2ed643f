// The stages output passes on its way into the emulator: the gate (closed while a saved screen is
// restored), the composition guard (holding output while the user composes text), the
// synchronised-output batcher, the pressure monitor and the pacer (output that keeps coming is
// parsed in short slices). Every parsed output is a change of the screen for the checkpoints and
// the inference. Deliveries handed to the stages and not yet parsed
// are settled when the view goes: a disposed emulator may never call back, and the window's output
// credit must not wait for a view that left.
import type { RefObject } from "react";
import type { AgentScreenInference } from "./agentScreenInference";
import type { CheckpointRegistration } from "./checkpoints";
import { CompositionGuard } from "./compositionGuard";
import { OutputPressureMonitor } from "./outputPressure";
import { OutputPacer } from "./outputPacer";
import { OutputGate, type OutputWrite } from "./outputStage";
import { SyncOutputBatcher } from "./syncOutputBatcher";
import { stableCursorOf, useTerminalPart, type TerminalMountHandle } from "./terminalMount";
import type { TerminalOutputFilter } from "./TerminalView";

export interface TerminalOutputStages {
    gate: OutputGate;
    composition: CompositionGuard;
    batcher: SyncOutputBatcher;
    /** The view's own first stage, if it has one. */
    filter: TerminalOutputFilter | null;
    /** Writes a delivery through the stages; `parsed` runs once the emulator parsed it, or when
     * the view goes before that. */
    deliver(data: string, parsed: () => void): void;
}

export function useTerminalOutputStages(
    mount: TerminalMountHandle,
    inference: RefObject<AgentScreenInference | null>,
    checkpoint: RefObject<CheckpointRegistration | null>,
): RefObject<TerminalOutputStages | null> {
    return useTerminalPart(mount, (current) => {
        const { term } = current;
        const screenInference = inference.current;
        const checkpoints = checkpoint.current;
        const emulatorWrite: OutputWrite = (data, parsed) =>
            term.write(data, () => {
                if (!current.disposed) {
                    checkpoints?.noteOutput();
                    screenInference?.noteOutput();
                }
                parsed();
            });
        const pacer = new OutputPacer(emulatorWrite);
        const pressure = new OutputPressureMonitor((data, parsed) => pacer.write(data, parsed), { logger: console });
        const batcher = new SyncOutputBatcher((data, parsed) => pressure.write(data, parsed), { stableCursor: stableCursorOf(current.initial) });
        const composition = new CompositionGuard((data, parsed) => batcher.write(data, parsed));
        const gate = new OutputGate((data, parsed) => composition.write(data, parsed), { closed: current.restoring });
        const filter = current.initial.outputFilter?.((data, parsed) => gate.write(data, parsed)) ?? null;
        const parsing = new Set<() => void>();

        current.onDispose(() => {
            filter?.dispose();
            gate.dispose();
            composition.dispose();
            batcher.dispose();
            pressure.dispose();
            pacer.dispose();
            for (const done of [...parsing]) done();
        });

        const textarea = term.textarea;
        if (textarea) {
            const start = () => composition.compositionStart();
            const end = () => composition.compositionEnd();
            textarea.addEventListener("compositionstart", start);
            textarea.addEventListener("compositionend", end);
            current.onDispose(() => {
                textarea.removeEventListener("compositionstart", start);
                textarea.removeEventListener("compositionend", end);
            });
        }

        return {
            gate,
            composition,
            batcher,
            filter,
            deliver(data, parsed) {
                let settled = false;
                const done = () => {
                    if (settled) return;
                    settled = true;
                    parsing.delete(done);
                    parsed();
                };
                parsing.add(done);
                if (filter !== null) filter.write(data, done);
                else gate.write(data, done);
            },
        };
    });
}

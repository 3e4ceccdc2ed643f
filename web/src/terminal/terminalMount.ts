// One mounted terminal: the emulator of a view's session and the parts set up around it (output
// stages, input, screen reports, size, output connection). The view's hooks set their parts up in
// the order they are called, all in the commit that mounted the emulator, and hand their teardowns
// to the mount; when the view unmounts or its session changes, the mount marks itself disposed
// (so that late callbacks do nothing), tears the parts down in reverse order and disposes the
// emulator last.
import { useEffect, useRef, type RefObject } from "react";
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import type { SelectionOverlay } from "../features/terminal-extras/selectionOverlay";
import { agentProfileOf } from "../agents/agentProfiles";
import type { TerminalSession, TerminalSessionPatch } from "./terminalSession";
import type { TerminalViewProps } from "./TerminalView";

/** What the mount reads of the view while it lives: its latest props, whether its process takes
 * input, and when the view last focused the emulator itself. */
export interface TerminalViewState {
    props: RefObject<TerminalViewProps>;
    acceptsInput: RefObject<boolean>;
    focusedAt: RefObject<number>;
}

/** Whether the view keeps a stable cursor: as its props say, else as its agent's profile says. */
export function stableCursorOf(props: Pick<TerminalViewProps, "stableCursor" | "session">): boolean {
    return props.stableCursor ?? agentProfileOf(props.session?.agentId)?.quirks.stableCursor === true;
}

export class TerminalMount {
    disposed = false;
    /** The saved screen of a restored shell is being written: output waits, and the grid keeps
     * the saved size. */
    restoring: boolean;
    /** The title the program last set. */
    title = "";
    /** The layer that draws the selection (set right after the emulator opened). */
    selectionOverlay: SelectionOverlay | null = null;
    /** The session this mount is for (the props may already name the next one while it goes). */
    readonly sessionId: string;
    /** The props the emulator was made with. */
    readonly initial: TerminalViewProps;
    private readonly teardowns: Array<() => void> = [];

    constructor(
        readonly term: Terminal,
        readonly fit: FitAddon,
        readonly container: HTMLDivElement,
        readonly view: TerminalViewState,
    ) {
        this.initial = view.props.current;
        this.sessionId = this.initial.sessionId;
        this.restoring = this.initial.restoreShellHistory === true;
    }

    get props(): TerminalViewProps {
        return this.view.props.current;
    }

    session(): TerminalSession | undefined {
        return this.view.props.current.session;
    }

    acceptsInput(): boolean {
        return this.view.acceptsInput.current;
    }

    /** The view has a box on the screen (a hidden tab has none). */
    visible(): boolean {
        return this.container.offsetWidth > 0 && this.container.offsetHeight > 0;
    }

    patchSession(patch: TerminalSessionPatch): void {
        this.view.props.current.onSessionPatch?.(patch);
    }

    /** The emulator takes the keyboard; focus reports right after this are not the user's. */
    focus(): void {
        this.view.focusedAt.current = Date.now();
        this.term.focus();
    }

    /** Runs `teardown` when the mount goes, before the teardowns handed over earlier. */
    onDispose(teardown: () => void): void {
        if (this.disposed) teardown();
        else this.teardowns.push(teardown);
    }

    dispose(): void {
        if (this.disposed) return;
        this.disposed = true;
        for (const teardown of this.teardowns.splice(0).reverse()) teardown();
        this.term.dispose();
    }
}

/** A view's mount as its hooks see it: the ref that holds it while it lives, and the key that
 * changes whenever it is made afresh (the session id). */
export interface TerminalMountHandle {
    readonly ref: RefObject<TerminalMount | null>;
    readonly key: string;
}

/** Sets up a part of the mounted terminal right after the parts of the hooks called before this
 * one; the part lives as long as the mount (`setUp` hands its teardown to `mount.onDispose`).
 * The returned ref holds the part while it lives. */
export function useTerminalPart<T>(mount: TerminalMountHandle, setUp: (mount: TerminalMount) => T): RefObject<T | null> {
    const part = useRef<T | null>(null);
    const { ref, key } = mount;
    useEffect(() => {
        const current = ref.current;
        if (current === null) return;
        part.current = setUp(current);
        current.onDispose(() => {
            part.current = null;
        });
    }, [ref, key]);
    return part;
}

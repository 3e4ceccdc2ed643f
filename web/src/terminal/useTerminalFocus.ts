// The keyboard: a new view takes it at once when its process takes input (unless its tab is known
// not to be the focused one), and again whenever its tab becomes the focused tab while it takes
// input.
import { useEffect } from "react";
import { useTerminalPart, type TerminalMountHandle } from "./terminalMount";

export function useTerminalFocus(mount: TerminalMountHandle, takesFocus: boolean): void {
    useTerminalPart(mount, (current) => {
        if (current.acceptsInput() && current.props.focused !== false) current.focus();
    });
    useEffect(() => {
        const current = mount.ref.current;
        if (!takesFocus || current === null) return;
        current.focus();
    }, [mount.ref, takesFocus]);
}

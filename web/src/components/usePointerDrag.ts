// Dragging with the pointer from a handle: moves are followed on the window, only the latest pointer
// position counts and it is applied once per animation frame; the release applies its own position
// at once. While a drag runs the page's body carries a class (for the cursor and to stop text
// selection). A drag still running when the component goes away is stopped.
import { useEffect, useRef, type PointerEvent as ReactPointerEvent } from "react";

/** Returns `begin(event, apply)`: starts a drag from a pointer-down event; `apply` gets the
 * pointer's client coordinates. A drag begun while another runs replaces it. */
export function usePointerDrag(bodyClass: string): (event: ReactPointerEvent<Element>, apply: (x: number, y: number) => void) => void {
    const stopDrag = useRef<(() => void) | null>(null);

    useEffect(() => () => stopDrag.current?.(), []);

    return (event, applyPosition) => {
        event.preventDefault();
        stopDrag.current?.();
        let latest: { x: number; y: number } | null = null;
        let frame: number | null = null;
        const apply = () => {
            frame = null;
            if (latest === null) return;
            const { x, y } = latest;
            latest = null;
            applyPosition(x, y);
        };
        const move = (moveEvent: PointerEvent) => {
            latest = { x: moveEvent.clientX, y: moveEvent.clientY };
            if (frame === null) frame = requestAnimationFrame(apply);
        };
        const finish = (upEvent: PointerEvent) => {
            latest = { x: upEvent.clientX, y: upEvent.clientY };
            if (frame !== null) cancelAnimationFrame(frame);
            apply();
            stop();
        };
        const stop = () => {
            if (frame !== null) cancelAnimationFrame(frame);
            frame = null;
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", finish);
            window.removeEventListener("pointercancel", stop);
            document.body.classList.remove(bodyClass);
            stopDrag.current = null;
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", finish);
        window.addEventListener("pointercancel", stop);
        document.body.classList.add(bodyClass);
        stopDrag.current = stop;
    };
}

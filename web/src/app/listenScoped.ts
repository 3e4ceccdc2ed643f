// Event listeners tied to the life of a component: removed when it goes away, including a
// registration that completes only after it went away.
import { useEffect, useRef } from "react";
import { listen } from "../shell";

export function useAppEvent<T>(event: string, handler: (payload: T) => void): void {
    const latest = useRef(handler);
    latest.current = handler;
    useEffect(() => {
        let disposed = false;
        let unlisten: (() => void) | null = null;
        listen<T>(event, (payload) => latest.current(payload)).then(
            (remove) => {
                if (disposed) remove();
                else unlisten = remove;
            },
            (error: unknown) => console.warn(`Could not listen to ${event}:`, error),
        );
        return () => {
            disposed = true;
            unlisten?.();
        };
    }, [event]);
}

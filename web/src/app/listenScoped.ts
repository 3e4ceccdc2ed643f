// Event listeners tied to the life of a component: removed when it goes away, including a
// registration that completes only after it went away.
import { useEffect, useRef } from "react";
import { listen } from "../bridge";
import { OwnedListeners } from "../core/ownedListeners";

export function useAppEvent<T>(event: string, handler: (payload: T) => void): void {
    const latest = useRef(handler);
    latest.current = handler;
    useEffect(() => {
        const listeners = new OwnedListeners((name, registered) => listen(name, registered));
        void listeners.listen(event, (payload) => latest.current(payload as T));
        return () => listeners.dispose();
    }, [event]);
}

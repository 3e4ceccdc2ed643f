// Binds a handler to a shortcut of the registry for the life of a component.
import { useEffect, useRef } from "react";
import { shortcutRegistry } from "./appStores";

export function useShortcut(id: string, handler: (event: Event) => void): void {
    const latest = useRef(handler);
    useEffect(() => {
        latest.current = handler;
    });
    useEffect(() => shortcutRegistry.register(id, (event) => latest.current(event)), [id]);
}

// The clearInput shortcut acts on the terminal that has focus. The window's registry calls one
// handler per shortcut, so the views register here and this module finds the one the key came
// from.
import { shortcutRegistry } from "../app/appStores";

const targets = new Map<Element, () => void>();
let unregister: (() => void) | null = null;

function handle(event: Event): void {
    const origin = event.target as Node | null;
    for (const [container, clear] of targets) {
        if (origin !== null && container.contains(origin)) {
            clear();
            return;
        }
    }
}

/** `clear` runs when the shortcut is pressed inside `container`. */
export function registerClearInputTarget(container: Element, clear: () => void): () => void {
    targets.set(container, clear);
    unregister ??= shortcutRegistry.register("clearInput", handle);
    return () => {
        if (targets.get(container) === clear) targets.delete(container);
        if (targets.size === 0 && unregister !== null) {
            unregister();
            unregister = null;
        }
    };
}

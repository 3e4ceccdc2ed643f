// Whether a settings page is the one the panel shows. The panel keeps some pages mounted while
// hidden; such a page drops what must not outlive its being shown (a recording, a dialog).
import { createContext, useContext, useEffect, useRef } from "react";

export const SettingsPageShownContext = createContext(true);

/** Whether the page that calls it is the one the panel shows. */
export function useSettingsPageShown(): boolean {
    return useContext(SettingsPageShownContext);
}

/** Runs `onHidden` whenever the page it is placed in is hidden. Only this element follows the
 * panel's choice, so showing or hiding a page draws none of the page again. */
export function WhenSettingsPageHidden({ onHidden }: { onHidden(): void }) {
    const shown = useSettingsPageShown();
    const latest = useRef(onHidden);
    latest.current = onHidden;
    useEffect(() => {
        if (!shown) latest.current();
    }, [shown]);
    return null;
}

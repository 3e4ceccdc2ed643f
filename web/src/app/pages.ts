// The page of each window role, loaded on its own: a window loads the code of its own page only.
import type { ComponentType } from "react";
import { onDemand, type OnDemandModule } from "./onDemand";
import type { WindowRole } from "./windowRole";

type PageModule = { default: ComponentType };

const pages: Record<WindowRole, OnDemandModule<PageModule>> = {
    main: onDemand(() => import("../pages/main/MainWindow")),
    overlay: onDemand(() => import("../pages/voice/VoiceOverlayWindow")),
    worker: onDemand(() => import("../pages/voice/VoiceWorkerWindow")),
};

/** The page of a role. */
export function pageOf(role: WindowRole): OnDemandModule<PageModule> {
    return pages[role];
}

/** Called among the root module's first steps (see earlyBoot), so that the page loads while the
 * rest of the root module starts. */
export function startLoadingPage(role: WindowRole): void {
    pages[role].load().catch(() => {
        // The frame asks again, and shows the failure.
    });
}

// The page of each window role, loaded on its own: a window loads the code of its own page only.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { WindowRole } from "./windowRole";

const pageLoaders: Record<WindowRole, () => Promise<{ default: ComponentType }>> = {
    main: () => import("../pages/main/MainWindow"),
    overlay: () => import("../pages/voice/VoiceOverlayWindow"),
    worker: () => import("../pages/voice/VoiceWorkerWindow"),
};

const pages = new Map<WindowRole, LazyExoticComponent<ComponentType>>();

/** The page of a role. Its code is requested at the first call, which the root module makes among
 * its first steps (see earlyBoot), so the page loads while the rest of the root module starts. */
export function pageOf(role: WindowRole): LazyExoticComponent<ComponentType> {
    let page = pages.get(role);
    if (page === undefined) {
        const loading = pageLoaders[role]();
        page = lazy(() => loading);
        pages.set(role, page);
    }
    return page;
}

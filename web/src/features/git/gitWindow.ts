// The window's one git status store and refresh controller, bound to the current project: the
// watcher's events and "mivora:git-refresh" request refreshes, focus and visibility make it active,
// and every refresh publishes "mivora:git-status-snapshot".
import { useEffect, useSyncExternalStore } from "react";
import i18next from "i18next";
import { listen } from "../../bridge";
import { showToast } from "../../toast/showToast";
import { gitCommands } from "./gitCommands";
import { GitRefreshController } from "./gitRefreshController";
import { GitStatusStore, sameProjectPath, type GitProjectStatus, type GitStatusSnapshot } from "./gitStatusModel";

export const GIT_SNAPSHOT_EVENT = "mivora:git-status-snapshot";
export const GIT_REFRESH_EVENT = "mivora:git-refresh";

export const gitStatusStore = new GitStatusStore();

export const gitRefresh = new GitRefreshController({
    store: gitStatusStore,
    repoInfo: (projectPath) => gitCommands.repoInfo(projectPath),
    status: (projectPath) => gitCommands.status(projectPath),
    publish: (snapshot) => window.dispatchEvent(new CustomEvent<GitStatusSnapshot>(GIT_SNAPSHOT_EVENT, { detail: snapshot })),
    failed: (projectPath, error) => {
        const name = projectPath.replace(/\\/g, "/").split("/").filter(Boolean).pop() ?? projectPath;
        showToast.error({ key: `git-status-error:${projectPath}:${error}`, title: name, description: i18next.t("sidebar.gitRefreshFailed", { detail: error }) });
    },
});

export function useGitProjectStatus(projectPath: string | null): GitProjectStatus {
    return useSyncExternalStore(
        (listener) => gitStatusStore.subscribe(listener),
        () => gitStatusStore.get(projectPath ?? ""),
    );
}

function windowActive(): boolean {
    return document.visibilityState === "visible" && document.hasFocus();
}

/** Keeps the current project's status fresh while the window shows it; one use per window. */
export function useGitRefresh(projectPath: string | null): void {
    useEffect(() => {
        gitRefresh.setProject(projectPath);
        if (projectPath === null) return;
        const update = () => gitRefresh.setActive(windowActive());
        update();
        window.addEventListener("focus", update);
        window.addEventListener("blur", update);
        document.addEventListener("visibilitychange", update);
        const onRequest = (event: Event) => {
            const detail = (event as CustomEvent<{ projectPath?: string } | undefined>).detail;
            if (detail?.projectPath === undefined || sameProjectPath(detail.projectPath, projectPath)) gitRefresh.request();
        };
        window.addEventListener(GIT_REFRESH_EVENT, onRequest);
        // Subscribe first, then start the watch, so that no change between the two is missed.
        let stop: (() => void) | null = null;
        let started = false;
        let gone = false;
        void listen<{ projectPath: string; kind: string }>("git:file-change", (payload) => {
            if (payload && sameProjectPath(payload.projectPath, projectPath)) gitRefresh.request();
        })
            .then((unlisten) => {
                if (gone) {
                    unlisten();
                    return;
                }
                stop = unlisten;
                return gitCommands.watchStart(projectPath).then(() => {
                    started = true;
                    if (gone) void gitCommands.watchStop(projectPath);
                });
            })
            .catch((error: unknown) => console.warn("git watch:", error));
        return () => {
            gone = true;
            window.removeEventListener("focus", update);
            window.removeEventListener("blur", update);
            document.removeEventListener("visibilitychange", update);
            window.removeEventListener(GIT_REFRESH_EVENT, onRequest);
            stop?.();
            if (started) void gitCommands.watchStop(projectPath).catch((error: unknown) => console.warn("git watch stop:", error));
            gitRefresh.setActive(false);
        };
    }, [projectPath]);
}

/** Asks every refresher of the window for a refresh of the project. */
export function requestGitRefresh(projectPath: string): void {
    window.dispatchEvent(new CustomEvent(GIT_REFRESH_EVENT, { detail: { projectPath } }));
}

// What the badge and the dialog show for an update state: plain functions of the state.
import type { UpdateErrorStage, UpdatePhase, UpdateState } from "./updateFlow";

export type BadgeKind = "available" | "downloading" | "ready" | "failed";

export interface BadgeView {
    kind: BadgeKind;
    key: string;
    tone: "info" | "success" | "error";
}

/** The badge for a state; none while nothing is known (idle, or a check without a known update). */
export function badgeOf(state: Pick<UpdateState, "phase" | "percent" | "availableVersion" | "errorStage">): BadgeView | null {
    switch (state.phase) {
        case "available":
            return { kind: "available", key: "updater.badge.available", tone: "info" };
        case "downloading":
            return { kind: "downloading", key: state.percent === null ? "updater.badge.downloading" : "updater.badge.downloadingPercent", tone: "info" };
        case "ready":
        case "installing":
            return state.errorStage === "install"
                ? { kind: "failed", key: "updater.badge.failed", tone: "error" }
                : { kind: "ready", key: "updater.badge.ready", tone: "success" };
        case "error":
            return state.availableVersion === null && state.errorStage === "check" ? null : { kind: "failed", key: "updater.badge.failed", tone: "error" };
        default:
            return null;
    }
}

/** The dialog's main button: its text key and whether it can be pressed. */
export function dialogButtonOf(state: Pick<UpdateState, "phase" | "percent" | "downloadedBytes" | "errorStage">): { key: string; disabled: boolean; action: "retry" | "install" | "none" } {
    switch (state.phase) {
        case "checking":
            return { key: "settings.quickMenu.checkingForUpdate", disabled: true, action: "none" };
        case "available":
            return { key: "updater.preparingDownload", disabled: true, action: "none" };
        case "downloading":
            if (state.percent === null && state.downloadedBytes === 0) return { key: "updater.preparingDownload", disabled: true, action: "none" };
            return { key: state.percent === null ? "updater.downloading" : "updater.downloadingPercent", disabled: true, action: "none" };
        case "installing":
            return { key: "updater.installing", disabled: true, action: "none" };
        case "ready":
            return state.errorStage === "install" ? { key: "updater.retry", disabled: false, action: "retry" } : { key: "updater.restartAndInstall", disabled: false, action: "install" };
        case "error":
            return { key: "updater.retry", disabled: false, action: "retry" };
        default:
            return { key: "updater.retry", disabled: false, action: "retry" };
    }
}

export function errorTitleKey(stage: UpdateErrorStage | null): string {
    if (stage === "check") return "updater.checkFailed";
    if (stage === "install") return "updater.installFailed";
    return "updater.downloadFailed";
}

/** The two manual-download links follow a check or download error. */
export function showsManualLinks(phase: UpdatePhase, stage: UpdateErrorStage | null): boolean {
    return phase === "error" && (stage === "check" || stage === "download");
}

export function progressPhaseKey(phase: UpdatePhase): string | null {
    if (phase === "downloading") return "updater.downloadPhase";
    if (phase === "ready") return "updater.readyPhase";
    if (phase === "installing") return "updater.installPhase";
    return null;
}

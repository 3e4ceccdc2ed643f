// The window's side of the application's close and exit handshakes. Only one flow runs at a time:
// a close request while a close or exit is being handled (or a prompt is open) is ignored, and an
// exit request while a close is being handled too. The exit answer is tied to its nonce, so an
// answer for an older request is never sent.
import { errorText } from "../../core/errorText";
import { closeBehaviourOf, type BackgroundSettings } from "./backgroundSettings";

export const WORKSPACE_CLOSE_REQUESTED = "mivora:workspace-close-requested";
export const WORKSPACE_EXIT_PREPARE = "mivora:workspace-exit-prepare";
export const WORKSPACE_EXIT_CANCELLED = "mivora:workspace-exit-cancelled";
export const BACKGROUND_SETTINGS_CHANGED = "mivora:background-settings-changed";
export const RECOVERY_SAVE_FAILED = "workspace-exit-recovery-save-failed";

export type UnsavedIntent = "close" | "resolve";

export type CloseExitState =
    | { kind: "idle" }
    /** Reading the background settings before deciding. */
    | { kind: "checking" }
    | { kind: "close-prompt"; rememberDefault: boolean }
    | { kind: "unsaved"; paths: string[]; intent: UnsavedIntent; background: boolean; remember: boolean }
    | { kind: "preparing-close" }
    | { kind: "preparing-exit"; nonce: string };

export interface CloseExitDeps {
    getBackgroundSettings(): Promise<BackgroundSettings>;
    setBackgroundSettings(settings: BackgroundSettings): Promise<unknown>;
    completeWorkspaceClose(background: boolean): Promise<unknown>;
    exitBackgroundApplication(): Promise<unknown>;
    acknowledgeWorkspaceExit(nonce: string, ready: boolean): Promise<unknown>;
    /** An application update is downloading or installing. */
    updateInProgress(): boolean;
    /** Saves every open document; resolves with the paths still unsaved. */
    saveAllDocuments(): Promise<string[]>;
    /** Drops the unsaved changes of these documents. */
    discardDocuments(paths: string[]): Promise<void> | void;
    checkpointTerminals(): Promise<void>;
    flushRecovery(): Promise<void>;
    /** Shows an error: the text key and, for "background.actionFailed", the error. */
    showError(key: string, error?: string): void;
}

/** The text key an error of either handshake is shown with. */
export function handshakeErrorKey(error: string): string {
    if (error.includes("workspace-exit-")) return "background.exitSaveFailed";
    if (error.includes("updater.keepOpenDuringDownload")) return "updater.keepOpenDuringDownload";
    return "background.actionFailed";
}

export class CloseExitController {
    private current: CloseExitState = { kind: "idle" };
    private exitNonce: string | null = null;
    private readonly listeners = new Set<(state: CloseExitState) => void>();

    constructor(private readonly deps: CloseExitDeps) {}

    get state(): CloseExitState {
        return this.current;
    }

    subscribe(listener: (state: CloseExitState) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private set(state: CloseExitState): void {
        this.current = state;
        for (const listener of this.listeners) listener(state);
    }

    private fail(error: unknown): void {
        const text = errorText(error);
        const key = handshakeErrorKey(text);
        this.deps.showError(key, key === "background.actionFailed" ? text : undefined);
    }

    /** "mivora:workspace-close-requested": false for the window's close button, true for "quit"
     * from the tray. */
    async requestClose(quit: boolean): Promise<void> {
        if (this.current.kind !== "idle") return;
        if (this.deps.updateInProgress()) {
            this.deps.showError("updater.keepOpenDuringDownload");
            return;
        }
        if (quit) {
            // The application now asks every window, this one included, to prepare for the exit;
            // that preparation must not find the window busy.
            try {
                await this.deps.exitBackgroundApplication();
            } catch (error) {
                this.fail(error);
            }
            return;
        }
        this.set({ kind: "checking" });
        let settings: BackgroundSettings;
        try {
            settings = await this.deps.getBackgroundSettings();
        } catch (error) {
            this.set({ kind: "idle" });
            this.fail(error);
            return;
        }
        const behaviour = closeBehaviourOf(settings);
        if (behaviour === "ask") {
            this.set({ kind: "close-prompt", rememberDefault: true });
            return;
        }
        await this.finishClose(behaviour === "background", false);
    }

    /** The task monitor asked this window to close its project: the prompt opens at once, with
     * "remember" unticked. */
    openClosePrompt(): boolean {
        if (this.current.kind !== "idle") return false;
        if (this.deps.updateInProgress()) {
            this.deps.showError("updater.keepOpenDuringDownload");
            return false;
        }
        this.set({ kind: "close-prompt", rememberDefault: false });
        return true;
    }

    /** The close prompt's answer: keep running in the background, or close now. */
    async choose(background: boolean, remember: boolean): Promise<void> {
        if (this.current.kind !== "close-prompt") return;
        await this.finishClose(background, remember);
    }

    dismissPrompt(): void {
        if (this.current.kind === "close-prompt" || this.current.kind === "unsaved") this.set({ kind: "idle" });
    }

    private async finishClose(background: boolean, remember: boolean): Promise<void> {
        try {
            if (!background) {
                this.set({ kind: "preparing-close" });
                const unsaved = await this.deps.saveAllDocuments();
                if (unsaved.length > 0) {
                    this.set({ kind: "unsaved", paths: unsaved, intent: "close", background, remember });
                    return;
                }
                await this.saveWorkspace();
            }
            await this.complete(background, remember);
        } catch (error) {
            this.set({ kind: "idle" });
            this.fail(error);
        }
    }

    private async saveWorkspace(): Promise<void> {
        try {
            await this.deps.checkpointTerminals();
            await this.deps.flushRecovery();
        } catch (error) {
            console.warn("Could not save the workspace before closing:", error);
            throw new Error(RECOVERY_SAVE_FAILED);
        }
    }

    private async complete(background: boolean, remember: boolean): Promise<void> {
        if (remember) await this.deps.setBackgroundSettings({ runInBackground: background, askBeforeClose: false });
        await this.deps.completeWorkspaceClose(background);
        this.set({ kind: "idle" });
    }

    /** The unsaved-files prompt's answer. */
    async resolveUnsaved(action: "save" | "discard" | "cancel"): Promise<void> {
        const state = this.current;
        if (state.kind !== "unsaved") return;
        if (action === "cancel") {
            this.set({ kind: "idle" });
            return;
        }
        try {
            if (action === "discard") await this.deps.discardDocuments(state.paths);
            const unsaved = action === "save" ? await this.deps.saveAllDocuments() : [];
            if (unsaved.length > 0) {
                this.set({ ...state, paths: unsaved });
                return;
            }
            if (state.intent === "resolve") {
                // The user quits again once the documents are dealt with.
                this.set({ kind: "idle" });
                return;
            }
            this.set({ kind: "preparing-close" });
            await this.saveWorkspace();
            await this.complete(state.background, state.remember);
        } catch (error) {
            this.set({ kind: "idle" });
            this.fail(error);
        }
    }

    /** "mivora:workspace-exit-prepare" with the exit nonce. */
    async prepareExit(nonce: string): Promise<void> {
        if (this.current.kind !== "idle" && this.current.kind !== "preparing-exit") return;
        this.exitNonce = nonce;
        this.set({ kind: "preparing-exit", nonce });
        const isCurrent = () => this.exitNonce === nonce;
        let ready = false;
        let unsaved: string[] = [];
        try {
            if (this.deps.updateInProgress()) throw new Error("updater.keepOpenDuringDownload");
            unsaved = await this.deps.saveAllDocuments();
            if (!isCurrent()) return;
            ready = unsaved.length === 0;
            if (ready) {
                try {
                    await this.saveWorkspace();
                } catch (error) {
                    ready = false;
                    this.fail(error);
                }
            }
        } catch (error) {
            ready = false;
            this.fail(error);
        }
        if (!isCurrent()) return;
        if (!ready) {
            this.set(unsaved.length > 0 ? { kind: "unsaved", paths: unsaved, intent: "resolve", background: false, remember: false } : { kind: "idle" });
        }
        try {
            await this.deps.acknowledgeWorkspaceExit(nonce, ready);
        } catch (error) {
            console.warn("Could not answer the workspace exit:", error);
            if (this.current.kind === "preparing-exit" && this.current.nonce === nonce) this.set({ kind: "idle" });
            this.fail(error);
        }
    }

    /** "mivora:workspace-exit-cancelled" with a nonce. */
    exitCancelled(nonce: string): void {
        if (this.exitNonce === nonce) this.exitNonce = null;
        if (this.current.kind === "preparing-exit" && this.current.nonce === nonce) this.set({ kind: "idle" });
    }
}

import { beforeEach, describe, expect, it, vi } from "vitest";
import { CloseExitController, handshakeErrorKey, type CloseExitDeps } from "./closeExit";
import type { BackgroundSettings } from "./backgroundSettings";

function deferred<T = void>() {
    let resolve!: (value: T) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
        resolve = res;
        reject = rej;
    });
    return { promise, resolve, reject };
}

function setup(options: { settings?: BackgroundSettings; unsaved?: string[][]; flush?: () => Promise<void> } = {}) {
    const unsaved = [...(options.unsaved ?? [])];
    const deps = {
        getBackgroundSettings: vi.fn(async () => options.settings ?? { runInBackground: false, askBeforeClose: true }),
        setBackgroundSettings: vi.fn(async () => undefined),
        completeWorkspaceClose: vi.fn(async () => undefined),
        exitBackgroundApplication: vi.fn(async () => undefined),
        acknowledgeWorkspaceExit: vi.fn(async () => undefined),
        updateInProgress: vi.fn(() => false),
        saveAllDocuments: vi.fn(async () => unsaved.shift() ?? []),
        discardDocuments: vi.fn(async () => undefined),
        checkpointTerminals: vi.fn(async () => undefined),
        flushRecovery: vi.fn(options.flush ?? (async () => undefined)),
        showError: vi.fn(),
    } satisfies CloseExitDeps;
    return { deps, flow: new CloseExitController(deps) };
}

beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("close handshake", () => {
    it.each([
        ["asks", { runInBackground: true, askBeforeClose: true }, null],
        ["keeps running in the background", { runInBackground: true, askBeforeClose: false }, true],
        ["closes", { runInBackground: false, askBeforeClose: false }, false],
    ])("%s as the stored settings say", async (_name, settings, background) => {
        const { deps, flow } = setup({ settings });
        await flow.requestClose(false);
        if (background === null) {
            expect(flow.state).toEqual({ kind: "close-prompt", rememberDefault: true });
            expect(deps.completeWorkspaceClose).not.toHaveBeenCalled();
        } else {
            expect(deps.completeWorkspaceClose).toHaveBeenCalledWith(background);
            expect(deps.setBackgroundSettings).not.toHaveBeenCalled();
            expect(flow.state).toEqual({ kind: "idle" });
        }
        // Keeping running in the background skips the saves.
        expect(deps.flushRecovery).toHaveBeenCalledTimes(background === false ? 1 : 0);
    });

    it("quitting from the tray goes straight to exit_background_application, and this window still answers its exit preparation", async () => {
        const { deps, flow } = setup();
        const exiting = deferred<undefined>();
        deps.exitBackgroundApplication.mockImplementationOnce(() => exiting.promise);
        const quitting = flow.requestClose(true);
        expect(deps.exitBackgroundApplication).toHaveBeenCalledTimes(1);
        expect(deps.getBackgroundSettings).not.toHaveBeenCalled();
        await flow.prepareExit("n1");
        expect(deps.acknowledgeWorkspaceExit).toHaveBeenCalledWith("n1", true);
        exiting.resolve(undefined);
        await quitting;
    });

    it("closing now saves, remembers the choice and completes; the order holds", async () => {
        const { deps, flow } = setup();
        const order: string[] = [];
        for (const name of ["saveAllDocuments", "checkpointTerminals", "flushRecovery", "setBackgroundSettings", "completeWorkspaceClose"] as const) {
            const original = deps[name].getMockImplementation()!;
            (deps[name] as ReturnType<typeof vi.fn>).mockImplementation(async (...args: unknown[]) => {
                order.push(name);
                return (original as (...a: unknown[]) => unknown)(...args);
            });
        }
        await flow.requestClose(false);
        await flow.choose(false, true);
        expect(order).toEqual(["saveAllDocuments", "checkpointTerminals", "flushRecovery", "setBackgroundSettings", "completeWorkspaceClose"]);
        expect(deps.setBackgroundSettings).toHaveBeenCalledWith({ runInBackground: false, askBeforeClose: false });
        expect(deps.completeWorkspaceClose).toHaveBeenCalledWith(false);
    });

    it("a second close click while preparing to close has no effect", async () => {
        const { deps, flow } = setup();
        const saving = deferred<string[]>();
        deps.saveAllDocuments.mockImplementationOnce(() => saving.promise);
        await flow.requestClose(false);
        const choosing = flow.choose(false, false);
        expect(flow.state.kind).toBe("preparing-close");
        await flow.requestClose(false);
        await flow.requestClose(true);
        expect(deps.getBackgroundSettings).toHaveBeenCalledTimes(1);
        expect(deps.exitBackgroundApplication).not.toHaveBeenCalled();
        saving.resolve([]);
        await choosing;
        expect(deps.completeWorkspaceClose).toHaveBeenCalledTimes(1);
    });

    it("an unsaved file keeps the window open until it is saved or discarded", async () => {
        const { deps, flow } = setup({ unsaved: [["/p/a.ts"], ["/p/a.ts"]] });
        await flow.requestClose(false);
        await flow.choose(false, true);
        expect(flow.state).toEqual({ kind: "unsaved", paths: ["/p/a.ts"], intent: "close", background: false, remember: true });
        expect(deps.completeWorkspaceClose).not.toHaveBeenCalled();
        await flow.resolveUnsaved("save");
        expect(flow.state.kind).toBe("unsaved");
        await flow.resolveUnsaved("discard");
        expect(deps.discardDocuments).toHaveBeenCalledWith(["/p/a.ts"]);
        expect(deps.completeWorkspaceClose).toHaveBeenCalledWith(false);
        expect(deps.setBackgroundSettings).toHaveBeenCalledTimes(1);
    });

    it("a failed recovery save aborts the close with the exit-save text", async () => {
        const { deps, flow } = setup({ settings: { runInBackground: false, askBeforeClose: false }, flush: async () => Promise.reject("disk full") });
        await flow.requestClose(false);
        expect(deps.completeWorkspaceClose).not.toHaveBeenCalled();
        expect(deps.showError).toHaveBeenCalledWith("background.exitSaveFailed", undefined);
        expect(flow.state).toEqual({ kind: "idle" });
    });

    it("refuses while an update is downloading", async () => {
        const { deps, flow } = setup();
        deps.updateInProgress.mockReturnValue(true);
        await flow.requestClose(false);
        expect(deps.showError).toHaveBeenCalledWith("updater.keepOpenDuringDownload");
        expect(deps.getBackgroundSettings).not.toHaveBeenCalled();
    });

    it("the task monitor's request opens the prompt with remember unticked", () => {
        const { flow } = setup();
        expect(flow.openClosePrompt()).toBe(true);
        expect(flow.state).toEqual({ kind: "close-prompt", rememberDefault: false });
        expect(flow.openClosePrompt()).toBe(false);
    });
});

describe("exit handshake", () => {
    it("answers ready after saving, and stays preparing until cancelled", async () => {
        const { deps, flow } = setup();
        await flow.prepareExit("n1");
        expect(deps.checkpointTerminals).toHaveBeenCalled();
        expect(deps.acknowledgeWorkspaceExit).toHaveBeenCalledWith("n1", true);
        expect(flow.state).toEqual({ kind: "preparing-exit", nonce: "n1" });
        flow.exitCancelled("other");
        expect(flow.state.kind).toBe("preparing-exit");
        flow.exitCancelled("n1");
        expect(flow.state).toEqual({ kind: "idle" });
    });

    it("an unsaved file answers not ready and opens the prompt to resolve it", async () => {
        const { deps, flow } = setup({ unsaved: [["/p/a.ts"]] });
        await flow.prepareExit("n1");
        expect(deps.acknowledgeWorkspaceExit).toHaveBeenCalledWith("n1", false);
        expect(deps.flushRecovery).not.toHaveBeenCalled();
        expect(flow.state).toMatchObject({ kind: "unsaved", intent: "resolve", paths: ["/p/a.ts"] });
        await flow.resolveUnsaved("discard");
        expect(flow.state).toEqual({ kind: "idle" });
        expect(deps.completeWorkspaceClose).not.toHaveBeenCalled();
    });

    it("never sends a late answer for an older nonce", async () => {
        const { deps, flow } = setup();
        const first = deferred<string[]>();
        deps.saveAllDocuments.mockImplementationOnce(() => first.promise);
        const older = flow.prepareExit("n1");
        const newer = flow.prepareExit("n2");
        first.resolve([]);
        await Promise.all([older, newer]);
        expect(deps.acknowledgeWorkspaceExit.mock.calls).toEqual([["n2", true]]);
    });

    it("a failed recovery save answers not ready", async () => {
        const { deps, flow } = setup({ flush: async () => Promise.reject("nope") });
        await flow.prepareExit("n1");
        expect(deps.acknowledgeWorkspaceExit).toHaveBeenCalledWith("n1", false);
        expect(deps.showError).toHaveBeenCalledWith("background.exitSaveFailed", undefined);
        expect(flow.state).toEqual({ kind: "idle" });
    });

    it("a failed answer clears the preparing state", async () => {
        const { deps, flow } = setup();
        deps.acknowledgeWorkspaceExit.mockRejectedValueOnce("gone");
        await flow.prepareExit("n1");
        expect(flow.state).toEqual({ kind: "idle" });
        expect(deps.showError).toHaveBeenCalledWith("background.actionFailed", "gone");
    });

    it("a close request during the exit preparation is ignored, and an exit request during a close too", async () => {
        const { deps, flow } = setup();
        await flow.prepareExit("n1");
        await flow.requestClose(false);
        expect(deps.getBackgroundSettings).not.toHaveBeenCalled();
        flow.exitCancelled("n1");
        await flow.requestClose(false);
        await flow.prepareExit("n2");
        expect(deps.acknowledgeWorkspaceExit).toHaveBeenCalledTimes(1);
    });
});

it.each([
    ["workspace-exit-recovery-save-failed", "background.exitSaveFailed"],
    ["updater.keepOpenDuringDownload", "updater.keepOpenDuringDownload"],
    ["System tray is unavailable", "background.actionFailed"],
])("shows %s as %s", (error, key) => expect(handshakeErrorKey(error)).toBe(key));

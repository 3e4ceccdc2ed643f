// The main window's dialogs: close and exit (keep running, unsaved files, preparing), the typed
// path where the window has no folder picker, and where a project opens. The frame loads them the
// first time one is asked for (and when the window is idle); they stay mounted from then on, so
// that closing one still animates.
import { CloseWindowPrompt } from "../features/background/components/CloseWindowPrompt";
import { PreparingModal } from "../features/background/components/PreparingModal";
import { UnsavedFilesPrompt } from "../features/background/components/UnsavedFilesPrompt";
import { ProjectOpenChoice } from "../features/project-windows/components/ProjectOpenChoice";
import { ProjectPathPrompt } from "../features/project-windows/components/ProjectPathPrompt";
import type { MainWindowController } from "./mainWindowController";
import { useUi } from "./useFrameUi";

export default function FrameDialogs({ controller }: { controller: MainWindowController }) {
    const closeExit = useUi(controller, (state) => state.closeExit);
    const choice = useUi(controller, (state) => state.choice);
    const opening = useUi(controller, (state) => state.opening);
    const pathPrompt = useUi(controller, (state) => state.pathPrompt);
    return (
        <>
            <CloseWindowPrompt
                open={closeExit.kind === "close-prompt"}
                defaultRemember={closeExit.kind === "close-prompt" ? closeExit.rememberDefault : true}
                onKeepRunning={(remember) => void controller.closeExit.choose(true, remember)}
                onCloseNow={(remember) => void controller.closeExit.choose(false, remember)}
                onCancel={() => controller.closeExit.dismissPrompt()}
            />
            <UnsavedFilesPrompt
                open={closeExit.kind === "unsaved"}
                paths={closeExit.kind === "unsaved" ? closeExit.paths : []}
                intent={closeExit.kind === "unsaved" ? closeExit.intent : "close"}
                onSave={() => void controller.closeExit.resolveUnsaved("save")}
                onDiscard={() => void controller.closeExit.resolveUnsaved("discard")}
                onCancel={() => void controller.closeExit.resolveUnsaved("cancel")}
            />
            <PreparingModal open={closeExit.kind === "preparing-close" || closeExit.kind === "preparing-exit"} kind={closeExit.kind === "preparing-exit" ? "exit" : "close"} />
            <ProjectPathPrompt open={pathPrompt} busy={opening} onOpenPath={(path) => controller.openTypedPath(path)} onCancel={() => controller.dismissPathPrompt()} />
            <ProjectOpenChoice
                open={choice !== null}
                projectName={choice?.name ?? ""}
                projectPath={choice?.path ?? ""}
                busy={choice?.busy ?? false}
                error={choice?.error ?? null}
                onChoose={(disposition, remember) => void controller.chooseOpen(disposition, remember)}
                onCancel={() => controller.cancelChoice()}
            />
        </>
    );
}

// Local images of the preview: read with read_project_image once per address, file and project,
// and read again only when the user asks (retry).
import { invoke } from "../../bridge";

interface ProjectImagePayload {
    dataUrl: string;
}

const cache = new Map<string, Promise<string>>();

const keyOf = (projectPath: string, path: string, filePath: string | undefined) => JSON.stringify([projectPath, path, filePath ?? ""]);

/** The data URL of a project image; rejects with the command's error text. */
export function readProjectImageDataUrl(projectPath: string, path: string, filePath?: string): Promise<string> {
    const key = keyOf(projectPath, path, filePath);
    let pending = cache.get(key);
    if (pending === undefined) {
        pending = invoke<ProjectImagePayload>("read_project_image", { projectPath, path }).then((payload) => payload.dataUrl);
        cache.set(key, pending);
    }
    return pending;
}

/** Forgets a read (failed or not) so the next read asks the back end again. */
export function forgetProjectImage(projectPath: string, path: string, filePath?: string): void {
    cache.delete(keyOf(projectPath, path, filePath));
}

export function clearProjectImageCache(): void {
    cache.clear();
}

// The project-file commands the file views call, typed. Paths are those the back end returns.
import { invoke } from "../../bridge";

export type ProjectFileKind = "text" | "image" | "pdf" | "binary";

export interface ProjectFileStatus {
    path: string;
    name: string;
    kind: ProjectFileKind;
    readOnly: boolean;
    sizeBytes: number;
    largeFile: boolean;
    modifiedAtMs: number | null;
}

export interface ProjectFileContent extends ProjectFileStatus {
    content: string;
    encoding: string;
}

export interface ExpectedFileContent {
    content: string;
    encoding: string;
}

export interface FileCommands {
    inspect(projectPath: string, path: string): Promise<ProjectFileStatus>;
    readText(projectPath: string, path: string): Promise<ProjectFileContent>;
    readImage(projectPath: string, path: string): Promise<string>;
    readPdf(projectPath: string, path: string): Promise<Uint8Array>;
    write(projectPath: string, path: string, content: string, encoding: string, expected: ExpectedFileContent | null): Promise<void>;
}

export const FILE_WRITE_CONFLICT = "file-write-conflict";

export const fileCommands: FileCommands = {
    inspect: (projectPath, path) => invoke<ProjectFileStatus>("inspect_project_file", { projectPath, path }),
    readText: (projectPath, path) => invoke<ProjectFileContent>("read_project_file", { projectPath, path }),
    readImage: async (projectPath, path) => (await invoke<{ dataUrl: string }>("read_project_image", { projectPath, path })).dataUrl,
    readPdf: (projectPath, path) => invoke<Uint8Array>("read_project_pdf", { projectPath, path }),
    write: async (projectPath, path, content, encoding, expected) => {
        await invoke<null>("write_project_file", expected === null ? { projectPath, path, content, encoding } : { projectPath, path, content, encoding, expected });
    },
};

export function readOfficePreview(projectPath: string, path: string): Promise<Uint8Array> {
    return invoke<Uint8Array>("read_project_office_preview", { projectPath, path });
}

export function openInAssociatedApplication(path: string): Promise<void> {
    return invoke<void>("open_in_associated_application", { path });
}

/** "FILE_PREVIEW_TOO_LARGE:text:16" → {kind "text", limit 16}; null for other errors. */
export function previewLimitError(error: string | null): { kind: "text" | "image" | "git"; limit: number } | null {
    const match = error === null ? null : /^FILE_PREVIEW_TOO_LARGE:(text|image|git):([1-9]\d*)$/.exec(error);
    return match === null ? null : { kind: match[1] as "text" | "image" | "git", limit: Number(match[2]) };
}

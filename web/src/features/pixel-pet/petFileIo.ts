// The character file's reads and writes over the bridge: the project-file commands with the file's
// own folder standing as the project.
import { invoke } from "../../bridge";
import type { PetFileIo } from "./petFile";

export const petFileIo: PetFileIo = {
    read: async (folder, path) => {
        const read = await invoke<{ content: string; encoding: string }>("read_project_file", { projectPath: folder, path });
        return { content: read.content, encoding: read.encoding };
    },
    create: async (folder, name) => {
        await invoke<string>("create_project_file", { projectPath: folder, parentPath: folder, name });
    },
    write: async (folder, path, content, expected) => {
        await invoke<null>("write_project_file", { projectPath: folder, path, content, encoding: "utf-8", expected });
    },
};

// How explorer rows look: an icon chosen by special folder name, file name or extension (ignored
// entries in a muted tone), and each file's git status letter from the window's git status.
import { STATUS_LETTERS, type GitFileStatus } from "../git/gitStatusModel";
import { normalizeExplorerPath, type FileTreeEntry } from "./explorerModel";

export type IconKind =
    | "folder" | "folder-open" | "folder-git" | "folder-modules" | "folder-source" | "folder-test" | "folder-docs" | "folder-build" | "folder-assets" | "folder-config"
    | "file" | "text" | "markdown" | "code" | "script" | "style" | "markup" | "data" | "config" | "image" | "pdf" | "word" | "sheet" | "slides" | "archive" | "media" | "lock" | "git" | "license" | "package";

const SPECIAL_FOLDERS: Record<string, IconKind> = {
    ".git": "folder-git",
    node_modules: "folder-modules",
    src: "folder-source", lib: "folder-source", app: "folder-source",
    test: "folder-test", tests: "folder-test", __tests__: "folder-test", spec: "folder-test", e2e: "folder-test",
    doc: "folder-docs", docs: "folder-docs",
    build: "folder-build", dist: "folder-build", out: "folder-build", target: "folder-build", bin: "folder-build",
    assets: "folder-assets", images: "folder-assets", img: "folder-assets", public: "folder-assets", static: "folder-assets",
    ".github": "folder-config", ".vscode": "folder-config", ".idea": "folder-config", config: "folder-config", ".config": "folder-config",
};

const FILE_NAMES: Record<string, IconKind> = {
    ".gitignore": "git", ".gitattributes": "git", ".gitmodules": "git",
    "package.json": "package", "cargo.toml": "package", "go.mod": "package", "pyproject.toml": "package", "cmakelists.txt": "package", makefile: "package", dockerfile: "package",
    license: "license", "license.md": "license", "license.txt": "license", copying: "license",
    "package-lock.json": "lock", "yarn.lock": "lock", "pnpm-lock.yaml": "lock", "cargo.lock": "lock",
    ".env": "config", ".editorconfig": "config",
};

const EXTENSIONS: Array<[IconKind, string]> = [
    ["markdown", "md markdown mdx rst adoc"],
    ["text", "txt log"],
    ["code", "c cc cpp cxx h hh hpp hxx cs java kt kts scala go rs swift m mm py pyw pyi rb php lua r dart ex exs erl hrl clj cljs hs jl nim zig sol js mjs cjs jsx ts mts cts tsx vue svelte astro groovy gradle fs fsx vb pl pm"],
    ["script", "sh bash zsh fish ps1 psm1 psd1 bat cmd"],
    ["style", "css scss sass less styl"],
    ["markup", "html htm xhtml xml xsd xsl xslt svg"],
    ["data", "json jsonc json5 ndjson csv tsv sql yml yaml"],
    ["config", "toml ini conf cfg properties env"],
    ["image", "png jpg jpeg gif webp bmp ico tif tiff avif"],
    ["pdf", "pdf"],
    ["word", "doc docx dot dotx rtf odt"],
    ["sheet", "xls xlsx xlsm xlsb ods"],
    ["slides", "ppt pptx ppsx odp"],
    ["archive", "zip 7z rar gz bz2 xz tar zst tgz iso"],
    ["media", "mp3 wav flac aac m4a ogg oga opus wma aiff mid midi mp4 mkv avi mov webm wmv m4v mpeg mpg 3gp"],
    ["lock", "lock"],
];

const BY_EXTENSION = new Map<string, IconKind>(EXTENSIONS.flatMap(([kind, list]) => list.split(" ").map((extension): [string, IconKind] => [extension, kind])));

export function iconKindFor(entry: Pick<FileTreeEntry, "name" | "kind">, expanded: boolean): IconKind {
    const name = entry.name.toLowerCase();
    if (entry.kind === "directory") return SPECIAL_FOLDERS[name] ?? (expanded ? "folder-open" : "folder");
    const special = FILE_NAMES[name];
    if (special !== undefined) return special;
    const dot = name.lastIndexOf(".");
    return (dot > 0 ? BY_EXTENSION.get(name.slice(dot + 1)) : undefined) ?? "file";
}

export interface GitLetter {
    letter: string;
    color: string;
}

/** Each changed file's letter by its absolute normalised path (status paths are relative to the
 * project). A conflict wins; otherwise the working-tree change is shown over the staged one. */
export function gitLettersByPath(projectPath: string, statuses: readonly GitFileStatus[]): Map<string, GitLetter> {
    const root = normalizeExplorerPath(projectPath);
    const rank = (status: GitFileStatus) => (status.statusType === "conflicted" ? 2 : status.staged ? 0 : 1);
    const chosen = new Map<string, GitFileStatus>();
    for (const status of statuses) {
        if (status.path === "") continue;
        const key = normalizeExplorerPath(status.path.startsWith("/") ? status.path : `${root}/${status.path}`);
        const previous = chosen.get(key);
        if (previous === undefined || rank(status) > rank(previous)) chosen.set(key, status);
    }
    const letters = new Map<string, GitLetter>();
    for (const [key, status] of chosen) letters.set(key, STATUS_LETTERS[status.statusType] ?? STATUS_LETTERS.modified);
    return letters;
}

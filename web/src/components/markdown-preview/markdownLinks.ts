// How the Markdown preview reads addresses: which texts look like file paths and how a link or an
// image source in a project file becomes the address an element shows and, for project files, the
// file it stands for. Pure string work: nothing here touches the file system.

export interface ResolvedMarkdownLink {
    /** What the element's address becomes. */
    displayUrl: string;
    /** For project files: the resolved file path. */
    projectPath?: string;
}

const KEPT_PREFIXES = ["http://", "https://", "data:", "blob:", "#", "mailto:", "tel:"];

function stripBackticks(text: string): string {
    let value = text.trim();
    while (value.length >= 2 && value.startsWith("`") && value.endsWith("`")) value = value.slice(1, -1).trim();
    return value;
}

const isDrivePath = (value: string) => /^[a-zA-Z]:[\\/]/.test(value) || /^[a-zA-Z]:$/.test(value);
const isUncPath = (value: string) => /^\\\\[^\\]/.test(value) || /^\/\/[^/]/.test(value);

/** Whether a text (trimmed, surrounding backticks removed) reads as a file path. */
export function isLikelyMarkdownPath(text: string): boolean {
    const value = stripBackticks(text);
    if (value === "" || /\s/.test(value)) return false;
    if (value === "." || value === "..") return true;
    if (isDrivePath(value) || isUncPath(value)) return true;
    if (/^\.{1,2}[\\/]/.test(value)) return true;
    if (value.includes("/") || value.includes("\\")) return true;
    return /^[^<>:"|?*]+\.[A-Za-z0-9]{1,12}(#[^<>:"|?*]*)?$/.test(value);
}

/** The address conversion for local files: a pure string function (images themselves come as data
 * URLs, so no file-serving scheme stands behind it). */
export function convertLocalFileAddress(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
}

function separatorOf(base: string): "/" | "\\" {
    if (base.includes("\\") && !base.includes("/")) return "\\";
    if (isDrivePath(base) && base.includes("\\")) return "\\";
    return "/";
}

function parentFolder(path: string): string {
    const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
    if (cut < 0) return "";
    if (cut === 0) return path.slice(0, 1);
    return path.slice(0, cut);
}

/** Joins `relative` to `base`, resolving "." and ".."; never climbs above the base's root. */
export function joinMarkdownPath(base: string, relative: string): string {
    const separator = separatorOf(base);
    let root = "";
    let rest = base;
    const drive = /^([a-zA-Z]:)[\\/]?/.exec(base);
    if (drive !== null) {
        root = drive[1] + separator;
        rest = base.slice(drive[0].length);
    } else if (base.startsWith("\\\\") || base.startsWith("//")) {
        root = separator + separator;
        rest = base.slice(2);
    } else if (base.startsWith("/") || base.startsWith("\\")) {
        root = separator;
        rest = base.slice(1);
    }
    const parts = rest.split(/[\\/]/).filter((part) => part !== "");
    const floor = root.length === 2 && drive === null ? 1 : 0; // a UNC path keeps its server name
    for (const part of relative.split(/[\\/]/)) {
        if (part === "" || part === ".") continue;
        if (part === "..") {
            if (parts.length > floor) parts.pop();
            continue;
        }
        parts.push(part);
    }
    return root + parts.join(separator);
}

/** Resolves an address found in the Markdown of `filePath` (in the project at `projectPath`). */
export function resolveMarkdownLink(address: string, filePath?: string, projectPath?: string): ResolvedMarkdownLink {
    const value = stripBackticks(address);
    if (value === "") return { displayUrl: "" };
    const lower = value.toLowerCase();
    if (KEPT_PREFIXES.some((prefix) => lower.startsWith(prefix))) return { displayUrl: value };
    if (!filePath && !projectPath) return { displayUrl: value };
    const hash = value.indexOf("#");
    const target = hash >= 0 ? value.slice(0, hash) : value;
    const anchor = hash >= 0 ? value.slice(hash) : "";
    const base = filePath ? parentFolder(filePath) : (projectPath as string);
    let resolved: string;
    if (isDrivePath(target) || isUncPath(target)) {
        resolved = target;
    } else if (projectPath && (/^[\\/]/.test(target) || /^public[\\/]/i.test(target))) {
        resolved = joinMarkdownPath(projectPath, target.replace(/^[\\/]+/, ""));
    } else {
        resolved = joinMarkdownPath(base, target);
    }
    let displayUrl: string;
    try {
        displayUrl = convertLocalFileAddress(resolved) + anchor;
    } catch {
        displayUrl = resolved + anchor;
    }
    return { displayUrl, projectPath: resolved };
}

/** The anchor of an address ("setup" for "docs/guide.md#setup"), or "". */
export function anchorOf(address: string): string {
    const hash = address.indexOf("#");
    return hash >= 0 ? address.slice(hash + 1) : "";
}

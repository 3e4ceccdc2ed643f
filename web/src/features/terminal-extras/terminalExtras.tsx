// The terminal view's links, hover previews, screenshot pastes and file drops. What ends up in the
// agent's input goes through the view's input queue, like typed keys.
import { Modal } from "antd";
import type { IBufferLine, ILink, Terminal } from "@xterm/xterm";
import { agentProfileOf } from "../../agents/agentProfiles";
import { openExternalUrl } from "../../bridge/opener";
import { errorText } from "../../core/errorText";
import { i18next } from "../../i18n";
import { showToast } from "../../toast/showToast";
import type { TerminalInputQueue } from "../../terminal/inputQueue";
import type { TerminalMount } from "../../terminal/terminalMount";
import { isPlainShell } from "../../terminal/shells";
import {
    openInAssociatedApplication,
    readImagePreview,
    resolveTerminalLink,
    retainClipboardImage,
    saveTerminalClipboardImage,
    type TerminalLinkResolution,
    type TerminalLinkTarget,
} from "./commands";
import { AGENT_FILES_MIME, clipboardImageReferenceText, droppedEntriesText, parseAgentFilesDrag, type DroppedEntry, type DropTarget } from "./insertedText";
import { currentProjectFileOpener, linkOpeningFor } from "./linkOpening";
import "./terminalExtras.css";
import { detectFileReferences, detectWebLinks, fileUriToPath, hasImageExtension, isImageAddress, LinkResolutionCache, MAX_LINK_LINE_LENGTH, type DetectedFileReference } from "./terminalLinks";

export const CLIPBOARD_IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"] as const;
export const CLIPBOARD_IMAGE_MAX_BYTES = 10 * 1024 * 1024;
const CLICK_DELAY_MS = 250;
const PREVIEW_HIDE_MS = 120;
const PREVIEW_OFFSET = 14;

function t(key: string, options?: Record<string, unknown>): string {
    return i18next.t(key, options);
}

const linkCache = new LinkResolutionCache<TerminalLinkResolution>();

async function resolveCached(projectPath: string, path: string): Promise<TerminalLinkResolution> {
    const cached = linkCache.get(projectPath, "", path);
    if (cached !== undefined) return cached;
    const resolved = await resolveTerminalLink(projectPath, "", path);
    linkCache.set(projectPath, "", path, resolved);
    return resolved;
}

/** A logical line of the buffer (its wrapped rows joined) and the row it starts on (0-based). */
function logicalLineAt(term: Terminal, row: number): { text: string; firstRow: number; rows: number } | null {
    const buffer = term.buffer.active;
    let first = row;
    while (first > 0 && buffer.getLine(first)?.isWrapped) first--;
    let last = row;
    while (buffer.getLine(last + 1)?.isWrapped) last++;
    let text = "";
    for (let y = first; y <= last; y++) {
        const line: IBufferLine | undefined = buffer.getLine(y);
        text += line?.translateToString(y === last) ?? "";
        if (text.length > MAX_LINK_LINE_LENGTH) return null;
    }
    return { text, firstRow: first, rows: last - first + 1 };
}

/** The buffer range (1-based, inclusive) of a text span of the logical line. */
function rangeOf(term: Terminal, firstRow: number, start: number, length: number): ILink["range"] {
    const cols = term.cols;
    const end = start + length - 1;
    return {
        start: { x: (start % cols) + 1, y: firstRow + Math.floor(start / cols) + 1 },
        end: { x: (end % cols) + 1, y: firstRow + Math.floor(end / cols) + 1 },
    };
}

function dropTargetOf(agentId: string | null | undefined): DropTarget | null {
    if (agentId === null || agentId === undefined) return null;
    return isPlainShell(agentId) ? { kind: "shell" } : { kind: "agent", agentId };
}

function blobToBase64(blob: Blob): Promise<string> {
    return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onerror = () => reject(reader.error ?? new Error("terminal.clipboardReadFailed"));
        reader.onload = () => {
            const url = String(reader.result);
            resolve(url.slice(url.indexOf(",") + 1));
        };
        reader.readAsDataURL(blob);
    });
}

export interface TerminalExtras {
    /** Saves a screenshot and types its file reference into the agent. */
    pasteImage(blob: Blob, type: string): Promise<void>;
    /** Shows a paste failure the way every paste reports it. */
    reportPasteFailure(error: unknown): void;
}

/** Sets up links, previews, image pastes and drops on a mounted view. */
export function installTerminalExtras(current: TerminalMount, queue: TerminalInputQueue): TerminalExtras {
    const { term, container, sessionId } = current;
    const disposers: Array<() => void> = [];

    // ---- hover previews -------------------------------------------------------------------
    const preview = document.createElement("img");
    preview.className = "mivora-terminal-image-preview";
    preview.alt = "";
    Object.assign(preview.style, { position: "absolute", display: "none", maxWidth: "320px", maxHeight: "240px", pointerEvents: "none", zIndex: "10" });
    container.style.position ||= "relative";
    container.appendChild(preview);
    disposers.push(() => preview.remove());
    let hoverSerial = 0;
    let hideTimer: ReturnType<typeof setTimeout> | null = null;
    const place = (event: MouseEvent) => {
        const box = container.getBoundingClientRect();
        const left = Math.min(event.clientX - box.left + PREVIEW_OFFSET, Math.max(0, box.width - 320));
        const top = Math.min(event.clientY - box.top + PREVIEW_OFFSET, Math.max(0, box.height - 240));
        preview.style.left = `${Math.max(0, left)}px`;
        preview.style.top = `${Math.max(0, top)}px`;
    };
    const showPreview = (event: MouseEvent, source: () => Promise<string | null>) => {
        const serial = ++hoverSerial;
        if (hideTimer !== null) clearTimeout(hideTimer);
        void source().then(
            (url) => {
                if (serial !== hoverSerial || url === null || current.disposed) return;
                preview.src = url;
                place(event);
                preview.style.display = "block";
            },
            () => undefined,
        );
    };
    const hidePreview = () => {
        ++hoverSerial;
        if (hideTimer !== null) clearTimeout(hideTimer);
        hideTimer = setTimeout(() => {
            preview.style.display = "none";
        }, PREVIEW_HIDE_MS);
    };
    disposers.push(() => {
        if (hideTimer !== null) clearTimeout(hideTimer);
    });

    // ---- opening --------------------------------------------------------------------------
    const openTarget = async (projectPath: string, target: TerminalLinkTarget, ref: DetectedFileReference) => {
        if (current.props.projectPath !== projectPath) {
            showToast.warning({ content: t("terminal.linkContextChanged") });
            return;
        }
        const opening = linkOpeningFor(target, ref.line, ref.column);
        if (opening.via === "project") {
            const opener = currentProjectFileOpener();
            const request: { projectPath: string; path: string; line?: number; column?: number } = { projectPath, path: opening.path };
            if (opening.line !== undefined) request.line = opening.line;
            if (opening.column !== undefined) request.column = opening.column;
            if (opener !== null && (await opener(request))) return;
        }
        await openInAssociatedApplication(target.path);
    };
    const openFileReference = async (ref: DetectedFileReference) => {
        const projectPath = current.props.projectPath;
        try {
            const resolution = await resolveTerminalLink(projectPath, "", ref.filePath);
            linkCache.set(projectPath, "", ref.filePath, resolution);
            if (resolution.targets.length === 0 && !resolution.truncated) {
                showToast.warning({ content: t("terminal.linkedFileMissing") });
                return;
            }
            if (resolution.targets.length === 1 && !resolution.truncated) {
                await openTarget(projectPath, resolution.targets[0]!, ref);
                return;
            }
            const chosen = await chooseTarget(resolution);
            if (chosen !== null) await openTarget(projectPath, chosen, ref);
        } catch (error) {
            console.warn("Terminal link opening failed", error);
            showToast.error({ content: `${t("terminal.openLinkedFileFailed")} ${errorText(error)}` });
        }
    };
    const chooseTarget = (resolution: TerminalLinkResolution): Promise<TerminalLinkTarget | null> =>
        new Promise((resolve) => {
            let settled = false;
            const settle = (value: TerminalLinkTarget | null) => {
                if (settled) return;
                settled = true;
                dialog.destroy();
                resolve(value);
            };
            const folderOf = (target: TerminalLinkTarget) => {
                if (!target.inProject) return target.path.split("/").slice(0, -1).join("/") || "/";
                const folder = (target.projectRelativePath ?? "").split("/").slice(0, -1).join("/");
                return folder === "" ? t("terminal.fileLinkProjectRoot") : folder;
            };
            const dialog = Modal.info({
                title: t("terminal.fileLinkChooseTitle"),
                okText: t("terminal.close"),
                onOk: () => settle(null),
                onCancel: () => settle(null),
                content: (
                    <div className="mivora-terminal-link-chooser">
                        <p>{resolution.targets.length === 0 ? t("terminal.fileLinkNoMatches") : t("terminal.fileLinkMatches", { count: resolution.targets.length })}</p>
                        {resolution.truncated && <p>{t("terminal.fileLinkSearchIncomplete")}</p>}
                        {resolution.targets.map((target) => (
                            <button key={target.path} type="button" data-path={target.path} onClick={() => settle(target)}>
                                <strong>{target.path.split("/").pop() ?? target.path}</strong> <span>{folderOf(target)}</span>
                            </button>
                        ))}
                    </div>
                ),
            });
        });
    const confirmWebLink = (url: string) => {
        Modal.confirm({
            title: t("terminal.openLinkConfirmTitle"),
            content: t("terminal.openLinkConfirmContent", { url }),
            onOk: () =>
                openExternalUrl(url).catch((error: unknown) => {
                    console.warn("Terminal link opening failed", error);
                    showToast.error({ content: `${t("terminal.openLinkFailed")} ${errorText(error)}` });
                }),
        });
    };

    // ---- links ----------------------------------------------------------------------------
    // Hyperlinks the program wrote itself (OSC 8): web addresses after the same confirmation,
    // local file URIs like a printed path; a file URI naming another host is refused.
    term.options.linkHandler = {
        allowNonHttpProtocols: true,
        activate: (event, uri) => {
            if (event.button !== 0 || event.altKey) return;
            if (/^https?:\/\//i.test(uri)) {
                confirmWebLink(uri);
                return;
            }
            const local = /^file:/i.test(uri) ? fileUriToPath(uri) : null;
            if (local === null) {
                showToast.error({ content: t("terminal.openLinkFailed") });
                return;
            }
            void openFileReference({ text: uri, startIndex: 0, filePath: local });
        },
        hover: (event, uri) => {
            if (/^https?:\/\//i.test(uri) && isImageAddress(uri)) showPreview(event, async () => uri);
        },
        leave: () => hidePreview(),
    };
    disposers.push(() => {
        term.options.linkHandler = null;
    });
    let clickTimer: ReturnType<typeof setTimeout> | null = null;
    disposers.push(() => {
        if (clickTimer !== null) clearTimeout(clickTimer);
    });
    const provider = term.registerLinkProvider({
        provideLinks(bufferLineNumber, callback) {
            const logical = logicalLineAt(term, bufferLineNumber - 1);
            if (logical === null) {
                callback(undefined);
                return;
            }
            const row = bufferLineNumber - 1;
            const onRow = (range: ILink["range"]) => range.start.y - 1 <= row && range.end.y - 1 >= row;
            const links: ILink[] = [];
            for (const web of detectWebLinks(logical.text)) {
                const range = rangeOf(term, logical.firstRow, web.startIndex, web.text.length);
                if (!onRow(range)) continue;
                links.push({
                    range,
                    text: web.text,
                    decorations: { pointerCursor: true, underline: true },
                    activate: (event) => {
                        if (event.button !== 0 || event.altKey) return;
                        confirmWebLink(web.text);
                    },
                    hover: (event) => {
                        if (isImageAddress(web.text)) showPreview(event, async () => web.text);
                    },
                    leave: hidePreview,
                });
            }
            const projectPath = current.props.projectPath;
            const refs = detectFileReferences(logical.text)
                .map((ref) => ({ ref, range: rangeOf(term, logical.firstRow, ref.startIndex, ref.text.length) }))
                .filter(({ range }) => onRow(range));
            if (refs.length === 0) {
                callback(links.length > 0 ? links : undefined);
                return;
            }
            void Promise.all(
                refs.map(async ({ ref, range }) => {
                    try {
                        const resolution = await resolveCached(projectPath, ref.filePath);
                        if (resolution.targets.length === 0 && !resolution.truncated) return null;
                        const link: ILink = {
                            range,
                            text: ref.text,
                            decorations: { pointerCursor: true, underline: true },
                            activate: (event) => {
                                if (event.button !== 0 || event.altKey || term.hasSelection()) return;
                                if (event.ctrlKey || event.metaKey) {
                                    void openFileReference(ref);
                                    return;
                                }
                                if (clickTimer !== null) clearTimeout(clickTimer);
                                clickTimer = setTimeout(() => {
                                    clickTimer = null;
                                    if (!term.hasSelection() && !current.disposed) void openFileReference(ref);
                                }, CLICK_DELAY_MS);
                            },
                            hover: (event) => {
                                if (!hasImageExtension(ref.filePath)) return;
                                showPreview(event, async () => {
                                    if (resolution.targets.length !== 1) return null;
                                    return (await readImagePreview(resolution.targets[0]!.path)).dataUrl;
                                });
                            },
                            leave: hidePreview,
                        };
                        return link;
                    } catch {
                        return null;
                    }
                }),
            ).then((found) => {
                const all = [...links, ...found.filter((link): link is ILink => link !== null)];
                callback(all.length > 0 ? all : undefined);
            });
        },
    });
    disposers.push(() => provider.dispose());

    // ---- screenshots ------------------------------------------------------------------------
    const sessionUsable = () => {
        const session = current.session();
        return current.acceptsInput() && !current.disposed && (session === undefined || (session.isActive !== false && session.status !== "starting"));
    };
    const pasteImage = async (blob: Blob, type: string) => {
        if (!sessionUsable()) throw new Error("terminal.sessionDisconnected");
        const agentId = current.session()?.agentId ?? null;
        if (agentId === null || isPlainShell(agentId) || agentProfileOf(agentId) === undefined) throw new Error("terminal.clipboardImageAgentOnly");
        if (!(CLIPBOARD_IMAGE_TYPES as readonly string[]).includes(type)) throw new Error("terminal.clipboardImageUnsupported");
        if (blob.size === 0) throw new Error("terminal.clipboardEmpty");
        if (blob.size > CLIPBOARD_IMAGE_MAX_BYTES) throw new Error("terminal.clipboardImageTooLarge");
        const key = `terminal-image:${sessionId}`;
        showToast.info({ content: t("terminal.clipboardImagePreparing"), key });
        const data = await blobToBase64(blob);
        const saved = await saveTerminalClipboardImage(sessionId, data, type);
        const now = current.session();
        if (current.disposed || !sessionUsable() || now?.agentId !== agentId) throw new Error("terminal.clipboardSessionChanged");
        await retainClipboardImage(sessionId, saved.referenceId);
        await queue.enqueue(clipboardImageReferenceText(saved.path, agentId));
    };
    const reportPasteFailure = (error: unknown) => {
        const text = errorText(error);
        const known = text.startsWith("terminal.") ? t(text) : `${t("terminal.clipboardPasteFailed")} ${text}`;
        showToast.error({ content: known, key: `terminal-paste:${sessionId}` });
    };
    const onPaste = (event: ClipboardEvent) => {
        const items = event.clipboardData?.items;
        if (!items) return;
        for (const item of Array.from(items)) {
            if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
            const blob = item.getAsFile();
            if (blob === null) continue;
            event.preventDefault();
            event.stopPropagation();
            pasteImage(blob, item.type).catch(reportPasteFailure);
            return;
        }
    };
    container.addEventListener("paste", onPaste, true);
    disposers.push(() => container.removeEventListener("paste", onPaste, true));

    // ---- drops ------------------------------------------------------------------------------
    const canDrop = (event: DragEvent) => {
        const types = Array.from(event.dataTransfer?.types ?? []);
        return types.includes(AGENT_FILES_MIME) || types.includes("text/uri-list") || types.includes("Files");
    };
    const onDragOver = (event: DragEvent) => {
        if (!canDrop(event) || dropTargetOf(current.session()?.agentId) === null) return;
        event.preventDefault();
        container.classList.add("mivora-terminal-drop-target");
    };
    const onDragLeave = () => container.classList.remove("mivora-terminal-drop-target");
    const onDrop = (event: DragEvent) => {
        container.classList.remove("mivora-terminal-drop-target");
        const transfer = event.dataTransfer;
        if (!transfer || !canDrop(event)) return;
        event.preventDefault();
        const projectPath = current.props.projectPath;
        const agentFiles = transfer.getData(AGENT_FILES_MIME);
        const uriList = transfer.getData("text/uri-list");
        void (async () => {
            let entries: DroppedEntry[];
            if (agentFiles !== "") {
                entries = parseAgentFilesDrag(agentFiles)?.entries ?? [];
            } else {
                const paths = uriList
                    .split(/\r?\n/)
                    .filter((line) => line !== "" && !line.startsWith("#"))
                    .map((uri) => fileUriToPath(uri.trim()));
                if (paths.some((path) => path === null)) throw new Error("terminal.dropFilesFailed");
                entries = await Promise.all(
                    (paths as string[]).map(async (path) => {
                        const resolved = await resolveTerminalLink(projectPath, "", path);
                        const target = resolved.targets[0];
                        if (target === undefined) throw new Error("terminal.dropFilesFailed");
                        return { path, kind: target.kind };
                    }),
                );
            }
            await insertEntries(projectPath, entries);
        })().catch((error: unknown) => {
            const text = errorText(error);
            showToast.error({ content: t(text.startsWith("terminal.") ? text : "terminal.dropFilesFailed"), key: `terminal-drop:${sessionId}` });
        });
    };
    const insertEntries = async (projectPath: string, entries: DroppedEntry[]) => {
        if (entries.length === 0) return;
        if (current.props.projectPath !== projectPath || current.disposed) return;
        const target = dropTargetOf(current.session()?.agentId);
        if (target === null || !sessionUsable()) throw new Error("terminal.sessionDisconnected");
        if (target.kind === "agent" && target.agentId === "antigravity" && entries.some((entry) => entry.kind === "directory")) {
            const go = await new Promise<boolean>((resolve) =>
                Modal.confirm({ title: t("terminal.antigravityDirectoryDropTitle"), onOk: () => resolve(true), onCancel: () => resolve(false) }),
            );
            if (!go) return;
        }
        // Throws before anything is written when a shell would receive a control character.
        const text = droppedEntriesText(entries, target);
        if (text === "") return;
        const written = await queue.enqueue(target.kind === "shell" && term.modes.bracketedPasteMode ? `\x1b[200~${text}\x1b[201~` : text);
        if (written) showToast.success({ content: t("terminal.agentFilesInserted", { count: entries.length }) });
    };
    container.addEventListener("dragover", onDragOver);
    container.addEventListener("dragleave", onDragLeave);
    container.addEventListener("drop", onDrop);
    disposers.push(() => {
        container.removeEventListener("dragover", onDragOver);
        container.removeEventListener("dragleave", onDragLeave);
        container.removeEventListener("drop", onDrop);
    });

    current.onDispose(() => {
        for (const dispose of disposers.reverse()) dispose();
    });
    return { pasteImage, reportPasteFailure };
}

/** Reads the clipboard for a paste: an image of the four accepted types first, then text. */
export async function readClipboardForPaste(clipboard: Clipboard): Promise<{ kind: "image"; blob: Blob; type: string } | { kind: "text"; text: string }> {
    if (typeof clipboard.read === "function") {
        let items: ClipboardItems | null = null;
        try {
            items = await clipboard.read();
        } catch {
            items = null;
        }
        for (const item of items ?? []) {
            for (const type of CLIPBOARD_IMAGE_TYPES) if (item.types.includes(type)) return { kind: "image", blob: await item.getType(type), type };
            const other = item.types.find((type) => type.startsWith("image/"));
            if (other !== undefined && !item.types.includes("text/plain")) throw new Error("terminal.clipboardImageUnsupported");
        }
    }
    try {
        return { kind: "text", text: await clipboard.readText() };
    } catch {
        throw new Error("terminal.clipboardReadFailed");
    }
}

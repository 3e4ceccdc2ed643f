// The command library page's model: its draft, the checks before a save, the search and paging of
// the list, and the test-run output shown without terminal escape sequences.
import type { CommandDraft, CommandInfo } from "./commands";

export const COMMAND_SHELLS = ["default", "powershell", "cmd", "bash"] as const;
export const CWD_MODES = ["project", "current", "custom"] as const;
export const COMMANDS_PER_PAGE = 5;

export interface CommandForm {
    name: string;
    description: string;
    template: string;
    shell: string;
    cwdMode: string;
    cwdPath: string;
    tags: string;
    requiresConfirm: boolean;
    runInNewSession: boolean;
}

export function emptyCommandForm(): CommandForm {
    return { name: "", description: "", template: "", shell: "default", cwdMode: "project", cwdPath: "", tags: "", requiresConfirm: true, runInNewSession: false };
}

export function formFromCommand(command: CommandInfo): CommandForm {
    return {
        name: command.name,
        description: command.description,
        template: command.template,
        shell: command.shell,
        cwdMode: command.cwdMode,
        cwdPath: command.cwdPath ?? "",
        tags: command.tags.join(", "),
        requiresConfirm: command.requiresConfirm,
        runInNewSession: command.runInNewSession,
    };
}

/** Tags typed as one text: split at "," or "，", trimmed, empty entries dropped. */
export function splitTags(text: string): string[] {
    return text
        .split(/[,，]/)
        .map((tag) => tag.trim())
        .filter((tag) => tag !== "");
}

/** The draft to send, or the message that refuses it before any call. */
export function draftFromForm(form: CommandForm): CommandDraft | string {
    const name = form.name.trim();
    const template = form.template.trim();
    if (name === "") return "请输入命令名称";
    if (template === "") return "请输入命令模板";
    const custom = form.cwdMode === "custom";
    if (custom && form.cwdPath.trim() === "") return "请输入自定义工作目录";
    return {
        name,
        description: form.description.trim(),
        template,
        shell: form.shell,
        cwdMode: form.cwdMode,
        cwdPath: custom ? form.cwdPath.trim() : null,
        tags: splitTags(form.tags),
        requiresConfirm: form.requiresConfirm,
        runInNewSession: form.runInNewSession,
    };
}

export function filterCommands(commands: readonly CommandInfo[], query: string): CommandInfo[] {
    const q = query.trim().toLowerCase();
    if (q === "") return [...commands];
    return commands.filter((c) =>
        [c.name, c.description, c.template, c.commandPreview, c.filePath, c.sourceDir, c.tags.join(" ")].join("\n").toLowerCase().includes(q),
    );
}

export function pageOf<T>(items: readonly T[], page: number): T[] {
    const last = Math.max(0, Math.ceil(items.length / COMMANDS_PER_PAGE) - 1);
    const shown = Math.min(Math.max(0, page), last);
    return items.slice(shown * COMMANDS_PER_PAGE, (shown + 1) * COMMANDS_PER_PAGE);
}

// CSI, OSC (ended by BEL or ST), other two-byte escapes.
// eslint-disable-next-line no-control-regex
const ESCAPES = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-Z\\-_]/g;

export function stripTerminalEscapes(text: string): string {
    return text.replace(ESCAPES, "");
}

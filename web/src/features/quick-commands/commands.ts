// Wrappers of the application's quick-command, launcher and command-library commands. Each call
// names its command with a literal so that the back end's tests can check it against its table.
import { invoke } from "../../bridge";
import { checkTerminalSnapshot, type TerminalScreenSnapshot } from "../../terminal/terminalSnapshot";
import { sanitizeQuickCommand, type QuickCommand, type QuickCommandScope } from "./quickCommands";

export interface LauncherTerminal {
    title: string;
    directory: string;
    command: string;
}

export interface ProjectLauncher {
    id: string;
    name: string;
    terminals: LauncherTerminal[];
}

export interface LauncherFile {
    version: number;
    launchers: ProjectLauncher[];
}

export interface PreparedTerminal {
    title: string;
    directory: string;
    command: string;
}

export interface CommandInfo {
    id: string;
    name: string;
    description: string;
    template: string;
    commandPreview: string;
    shell: string;
    cwdMode: string;
    cwdPath: string | null;
    tags: string[];
    requiresConfirm: boolean;
    runInNewSession: boolean;
    filePath: string;
    sourceDir: string;
    supportsTestRun: boolean;
}

export interface CommandCatalog {
    commands: CommandInfo[];
    workspaceDir: string | null;
}

export interface CommandDraft {
    name: string;
    description: string;
    template: string;
    shell: string;
    cwdMode: string;
    cwdPath: string | null;
    tags: string[];
    requiresConfirm: boolean;
    runInNewSession: boolean;
}

export interface CommandTestResult {
    success: boolean;
    exitCode: number | null;
    stdout: string;
    stderr: string;
    resolvedCommand: string;
    workingDirectory: string;
    durationMs: number;
}

export async function loadQuickCommands(projectPath: string): Promise<QuickCommand[]> {
    const answer = await invoke<unknown[]>("load_quick_commands", { projectPath });
    return (Array.isArray(answer) ? answer : []).map(sanitizeQuickCommand).filter((c): c is QuickCommand => c !== null);
}

export function saveQuickCommand(command: QuickCommand, previousScope: QuickCommandScope | null): Promise<unknown> {
    return invoke<unknown>("save_quick_command", { command, previousScope });
}

export function removeQuickCommand(id: string, scope: QuickCommandScope): Promise<unknown> {
    return invoke<unknown>("remove_quick_command", { id, scope });
}

export function loadQuickCommandUsage(projectPath: string): Promise<Record<string, number>> {
    return invoke<Record<string, number>>("load_quick_command_usage", { projectPath });
}

export function recordQuickCommandUse(projectPath: string, commandId: string, usedAt: number): Promise<number> {
    return invoke<number>("record_quick_command_use", { projectPath, commandId, usedAt });
}

export function loadProjectLaunchers(projectPath: string): Promise<LauncherFile> {
    return invoke<LauncherFile>("load_project_launchers", { projectPath });
}

export function saveProjectLaunchers(projectPath: string, document: LauncherFile): Promise<unknown> {
    return invoke<unknown>("save_project_launchers", { projectPath, document });
}

export function prepareProjectLauncher(projectPath: string, launcher: ProjectLauncher): Promise<PreparedTerminal[]> {
    return invoke<PreparedTerminal[]>("prepare_project_launcher", { projectPath, launcher });
}

export function listCommands(projectPath: string | null): Promise<CommandCatalog> {
    return invoke<CommandCatalog>("list_commands", { projectPath });
}

export function createCommand(draft: CommandDraft, projectPath: string | null): Promise<CommandInfo> {
    return invoke<CommandInfo>("create_command", { draft, projectPath });
}

export function updateCommand(id: string, draft: CommandDraft, projectPath: string | null): Promise<CommandInfo> {
    return invoke<CommandInfo>("update_command", { id, draft, projectPath });
}

export function deleteCommand(id: string, projectPath: string | null): Promise<unknown> {
    return invoke<unknown>("delete_command", { id, projectPath });
}

export function ensureCommandStore(projectPath: string | null): Promise<string> {
    return invoke<string>("ensure_command_store", { projectPath });
}

export function runCommandTest(id: string, projectPath: string | null): Promise<CommandTestResult> {
    return invoke<CommandTestResult>("run_command_test", { id, projectPath });
}

export function openInExplorer(path: string): Promise<unknown> {
    return invoke<unknown>("open_in_explorer", { path });
}

export interface QuickCommandCommands {
    load: typeof loadQuickCommands;
    save: typeof saveQuickCommand;
    remove: typeof removeQuickCommand;
}

export const quickCommandCommands: QuickCommandCommands = { load: loadQuickCommands, save: saveQuickCommand, remove: removeQuickCommand };

export interface CommandLibraryCommands {
    list: typeof listCommands;
    create: typeof createCommand;
    update: typeof updateCommand;
    remove: typeof deleteCommand;
    ensureStore: typeof ensureCommandStore;
    test: typeof runCommandTest;
    open: typeof openInExplorer;
}

export const commandLibraryCommands: CommandLibraryCommands = {
    list: listCommands,
    create: createCommand,
    update: updateCommand,
    remove: deleteCommand,
    ensureStore: ensureCommandStore,
    test: runCommandTest,
    open: openInExplorer,
};

export function removeRunnerOutput(sessionId: string): Promise<unknown> {
    return invoke<unknown>("remove_runner_output", { sessionId });
}

export function saveRunnerOutput(sessionId: string, snapshot: TerminalScreenSnapshot): Promise<unknown> {
    return invoke<unknown>("save_runner_output", { sessionId, snapshot });
}

/** The run's saved screen, checked against the screen rules (a bad one fails with the rule's text). */
export async function readRunnerOutput(sessionId: string): Promise<TerminalScreenSnapshot> {
    const answer = await invoke<unknown>("read_runner_output", { sessionId });
    const checked = checkTerminalSnapshot(answer);
    if (!checked.ok) throw new Error(checked.error);
    return checked.snapshot;
}

// The title bar's launchers of the window's project: each launcher opens its terminals together,
// one terminal tab per terminal in its folder running its command. The list comes from the
// project's launcher file; the editor adds, changes and deletes launchers and saves the whole file.
// The application checks every launcher and folder; its texts are shown as they are. A launcher
// not written in this application shows its commands and asks once before it runs.
import { useCallback, useState } from "react";
import { Button, Dropdown, Input, Modal } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import { loadProjectLaunchers, prepareProjectLauncher, saveProjectLaunchers, type LauncherFile, type LauncherTerminal, type PreparedTerminal, type ProjectLauncher } from "./commands";
import { isTrustedCommand, trustCommand } from "./quickCommandUsage";
import { runnerScriptWord } from "./runnerTabs";

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** The line a launcher terminal's shell runs first: the command as typed when it is one plain
 * line (so that it can change the shell's folder or variables), else the command given whole to
 * `sh -c` (its lines kept); null for an empty command. */
export function launcherStartupLine(command: string): string | null {
    if (command.trim() === "") return null;
    if (!CONTROL.test(command)) return command;
    return `sh -c ${runnerScriptWord(command)}`;
}

const trustId = (launcher: ProjectLauncher) => `launcher:${launcher.id}`;
const trustText = (launcher: ProjectLauncher) => JSON.stringify(launcher.terminals);

export interface LauncherCommands {
    load: typeof loadProjectLaunchers;
    save: typeof saveProjectLaunchers;
    prepare: typeof prepareProjectLauncher;
}

const defaultCommands: LauncherCommands = { load: loadProjectLaunchers, save: saveProjectLaunchers, prepare: prepareProjectLauncher };

export interface ProjectLaunchersProps {
    projectPath: string;
    /** Opens one terminal tab in the prepared folder running the command. */
    openTerminal(projectPath: string, terminal: PreparedTerminal): Promise<unknown>;
    commands?: LauncherCommands;
    confirmRun?: (launcher: ProjectLauncher) => Promise<boolean>;
}

function askBeforeRun(launcher: ProjectLauncher, title: string): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({
            title,
            content: (
                <pre data-launcher-confirm style={{ whiteSpace: "pre-wrap", maxHeight: 240, overflow: "auto" }}>
                    {launcher.terminals.map((terminal) => `${terminal.title} (${terminal.directory})\n${terminal.command}`).join("\n\n")}
                </pre>
            ),
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
        });
    });
}

const emptyTerminal = (): LauncherTerminal => ({ title: "", directory: ".", command: "" });

function newId(): string {
    return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `launcher-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function ProjectLaunchers({ projectPath, openTerminal, commands = defaultCommands, confirmRun }: ProjectLaunchersProps) {
    const { t } = useTranslation();
    const [open, setOpen] = useState(false);
    const [file, setFile] = useState<LauncherFile | null>(null);
    const [loadError, setLoadError] = useState<string | null>(null);
    const [editing, setEditing] = useState<{ launcher: ProjectLauncher; isNew: boolean } | null>(null);

    const load = useCallback(async (): Promise<LauncherFile | null> => {
        try {
            const loaded = await commands.load(projectPath);
            setFile(loaded);
            setLoadError(null);
            return loaded;
        } catch (error) {
            setLoadError(errorText(error));
            return null;
        }
    }, [commands, projectPath]);

    const run = async (launcher: ProjectLauncher) => {
        setOpen(false);
        if (!isTrustedCommand(projectPath, trustId(launcher), trustText(launcher))) {
            const ask = confirmRun ?? ((l: ProjectLauncher) => askBeforeRun(l, t("quickCommands.confirmRunTitle", { label: l.name })));
            if (!(await ask(launcher))) return;
            trustCommand(projectPath, trustId(launcher), trustText(launcher));
        }
        try {
            const prepared = await commands.prepare(projectPath, launcher);
            for (const terminal of prepared) await openTerminal(projectPath, terminal);
        } catch (error) {
            showToast.error({ key: "project-launcher-open-error", title: t("projectLaunchers.openFailed"), description: errorText(error), duration: 8 });
        }
    };

    /** Saves the file with `launcher` put in (or taken out); false when the application refused. */
    const save = async (launcher: ProjectLauncher, remove: boolean): Promise<string | null> => {
        const current = (await load()) ?? file;
        if (current === null) return loadError ?? t("projectLaunchers.loadFailed");
        const others = current.launchers.filter((entry) => entry.id !== launcher.id);
        const index = current.launchers.findIndex((entry) => entry.id === launcher.id);
        const launchers = remove ? others : index < 0 ? [...others, launcher] : current.launchers.map((entry) => (entry.id === launcher.id ? launcher : entry));
        const document: LauncherFile = { version: 1, launchers };
        try {
            await commands.save(projectPath, document);
        } catch (error) {
            return errorText(error);
        }
        if (!remove) trustCommand(projectPath, trustId(launcher), trustText(launcher));
        setFile(document);
        return null;
    };

    const panel = (
        <div className="mivora-launcher-menu" data-launcher-menu style={{ background: "var(--mivora-surface, #fff)", padding: 8, width: 320, boxShadow: "0 4px 16px rgba(0,0,0,.15)", borderRadius: 6 }}>
            {loadError !== null && (
                <div className="mivora-form-error" data-launcher-load-error>
                    {t("projectLaunchers.loadFailed")}: {loadError}
                </div>
            )}
            <div style={{ maxHeight: 320, overflowY: "auto", margin: "0 0 6px" }}>
                {file !== null && file.launchers.length === 0 && <div style={{ padding: 6, opacity: 0.7 }}>{t("projectLaunchers.empty")}</div>}
                {file?.launchers.map((launcher) => (
                    <div key={launcher.id} data-launcher-item={launcher.id} style={{ display: "flex", alignItems: "center", gap: 6, padding: "4px 6px", cursor: "pointer" }} onClick={() => void run(launcher)}>
                        <span style={{ flex: 1, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
                            <strong>{launcher.name}</strong> <span style={{ opacity: 0.7 }}>({launcher.terminals.length})</span>
                        </span>
                        <Button
                            size="small"
                            type="text"
                            aria-label={t("projectLaunchers.edit")}
                            data-launcher-edit={launcher.id}
                            onClick={(event) => {
                                event.stopPropagation();
                                setOpen(false);
                                setEditing({ launcher: structuredClone(launcher), isNew: false });
                            }}
                        >
                            ✎
                        </Button>
                    </div>
                ))}
            </div>
            <Button
                size="small"
                block
                data-launcher-action="add"
                onClick={() => {
                    setOpen(false);
                    setEditing({ launcher: { id: newId(), name: "", terminals: [emptyTerminal()] }, isNew: true });
                }}
            >
                {t("projectLaunchers.add")}
            </Button>
        </div>
    );

    return (
        <>
            <Dropdown
                open={open}
                onOpenChange={(next) => {
                    setOpen(next);
                    if (next) void load();
                }}
                trigger={["click"]}
                dropdownRender={() => panel}
            >
                <Button size="small" type="text" data-launcher-trigger aria-label={t("projectLaunchers.title")}>
                    🚀
                </Button>
            </Dropdown>
            {editing !== null && (
                <LauncherEditor
                    launcher={editing.launcher}
                    isNew={editing.isNew}
                    onCancel={() => setEditing(null)}
                    onSave={async (launcher) => {
                        const problem = await save(launcher, false);
                        if (problem === null) setEditing(null);
                        return problem;
                    }}
                    onDelete={async (launcher) => {
                        const problem = await save(launcher, true);
                        if (problem === null) setEditing(null);
                        return problem;
                    }}
                />
            )}
        </>
    );
}

interface LauncherEditorProps {
    launcher: ProjectLauncher;
    isNew: boolean;
    onCancel(): void;
    /** Saves; resolves to the application's text when it refused. */
    onSave(launcher: ProjectLauncher): Promise<string | null>;
    onDelete(launcher: ProjectLauncher): Promise<string | null>;
}

function LauncherEditor({ launcher, isNew, onCancel, onSave, onDelete }: LauncherEditorProps) {
    const { t } = useTranslation();
    const [draft, setDraft] = useState<ProjectLauncher>(launcher);
    const [problem, setProblem] = useState<string | null>(null);
    const [busy, setBusy] = useState(false);
    const patchTerminal = (index: number, change: Partial<LauncherTerminal>) =>
        setDraft((current) => ({ ...current, terminals: current.terminals.map((terminal, i) => (i === index ? { ...terminal, ...change } : terminal)) }));
    const submit = async (action: (launcher: ProjectLauncher) => Promise<string | null>) => {
        setBusy(true);
        const refused = await action(draft);
        setBusy(false);
        setProblem(refused);
    };
    return (
        <Modal
            open
            title={t(isNew ? "projectLaunchers.addTitle" : "projectLaunchers.editTitle")}
            okText={t("projectLaunchers.save")}
            cancelText={t("projectLaunchers.cancel")}
            confirmLoading={busy}
            onOk={() => void submit(onSave)}
            onCancel={onCancel}
            destroyOnHidden
            width={640}
        >
            <div className="mivora-launcher-editor" data-launcher-editor={isNew ? "add" : "edit"} style={{ display: "flex", flexDirection: "column", gap: 6 }}>
                <label>{t("projectLaunchers.name")}</label>
                <Input aria-label="launcher name" value={draft.name} onChange={(e) => setDraft((current) => ({ ...current, name: e.target.value }))} />
                <label>{t("projectLaunchers.terminals")}</label>
                {draft.terminals.map((terminal, index) => (
                    <div key={index} data-launcher-terminal={index} style={{ display: "grid", gridTemplateColumns: "1fr 1fr auto", gap: 4, alignItems: "start" }}>
                        <Input aria-label={`terminal ${index + 1} title`} placeholder={t("projectLaunchers.terminalTitle")} value={terminal.title} onChange={(e) => patchTerminal(index, { title: e.target.value })} />
                        <Input aria-label={`terminal ${index + 1} directory`} placeholder={t("projectLaunchers.directory")} value={terminal.directory} onChange={(e) => patchTerminal(index, { directory: e.target.value })} />
                        <Button
                            size="small"
                            aria-label={t("projectLaunchers.removeTerminal")}
                            disabled={draft.terminals.length <= 1}
                            onClick={() => setDraft((current) => ({ ...current, terminals: current.terminals.filter((_, i) => i !== index) }))}
                        >
                            −
                        </Button>
                        <Input.TextArea
                            aria-label={`terminal ${index + 1} command`}
                            placeholder={t("projectLaunchers.command")}
                            rows={2}
                            style={{ gridColumn: "1 / 3" }}
                            value={terminal.command}
                            onChange={(e) => patchTerminal(index, { command: e.target.value })}
                        />
                    </div>
                ))}
                <Button size="small" data-launcher-action="add-terminal" onClick={() => setDraft((current) => ({ ...current, terminals: [...current.terminals, emptyTerminal()] }))}>
                    {t("projectLaunchers.addTerminal")}
                </Button>
                {!isNew && (
                    <Button
                        size="small"
                        danger
                        data-launcher-action="delete"
                        onClick={() =>
                            Modal.confirm({
                                title: t("projectLaunchers.deleteConfirmTitle", { name: launcher.name }),
                                onOk: () => submit(onDelete),
                            })
                        }
                    >
                        {t("projectLaunchers.delete")}
                    </Button>
                )}
                {problem !== null && (
                    <div className="mivora-form-error" data-launcher-error={problem}>
                        {t("projectLaunchers.saveFailed")}: {problem}
                    </div>
                )}
            </div>
        </Modal>
    );
}

/** The launchers as the title bar shows them for the window's project. */
export function WindowProjectLaunchers(props: Omit<ProjectLaunchersProps, "projectPath">) {
    const projectPath = useAppStore((state) => state.currentProjectPath);
    if (projectPath === null) return null;
    return <ProjectLaunchers key={projectPath} projectPath={projectPath} {...props} />;
}

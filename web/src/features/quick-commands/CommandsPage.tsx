// The settings page of the project's command library: list with search and pages, detail, the
// form to add or edit, delete, the command folder, and the test run. Commands that came with the
// repository (not written in this application) show their text and ask once before their first
// test run; a command that asks before it runs asks every time.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Checkbox, Empty, Input, Modal, Pagination, Select, Space, Tag, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import {
    COMMAND_SHELLS,
    COMMANDS_PER_PAGE,
    CWD_MODES,
    draftFromForm,
    emptyCommandForm,
    filterCommands,
    formFromCommand,
    pageOf,
    stripTerminalEscapes,
    type CommandForm,
} from "./commandLibrary";
import { commandLibraryCommands, type CommandCatalog, type CommandInfo, type CommandLibraryCommands, type CommandTestResult } from "./commands";

const SHELL_NAMES: Record<string, string> = { default: "默认", powershell: "PowerShell", cmd: "CMD", bash: "Bash" };
const CWD_NAMES: Record<string, string> = { project: "项目目录", current: "当前目录", custom: "自定义目录" };

function CommandFormModal({ initial, editing, onCancel, onSubmit }: { initial: CommandForm; editing: boolean; onCancel(): void; onSubmit(form: CommandForm): Promise<boolean> }) {
    const { t } = useTranslation();
    const [form, setForm] = useState(initial);
    const [problem, setProblem] = useState<string | null>(null);
    const [saving, setSaving] = useState(false);
    const patch = (next: Partial<CommandForm>) => setForm((current) => ({ ...current, ...next }));
    const submit = async () => {
        const draft = draftFromForm(form);
        if (typeof draft === "string") {
            setProblem(draft);
            return;
        }
        setProblem(null);
        setSaving(true);
        const done = await onSubmit(form);
        setSaving(false);
        if (done) onCancel();
    };
    return (
        <Modal open title={t(editing ? "settings.commands.editTitle" : "settings.commands.addTitle")} okText={t("quickCommands.save")} cancelText={t("quickCommands.cancel")} confirmLoading={saving} onOk={() => void submit()} onCancel={onCancel} destroyOnHidden>
            <div className="mivora-command-form" data-command-form={editing ? "edit" : "add"} style={{ display: "grid", gap: 6 }}>
                <Input aria-label="name" placeholder={t("settings.commands.name")} value={form.name} onChange={(e) => patch({ name: e.target.value })} />
                <Input aria-label="description" placeholder={t("settings.commands.description")} value={form.description} onChange={(e) => patch({ description: e.target.value })} />
                <Input.TextArea aria-label="template" rows={4} placeholder={t("settings.commands.template")} value={form.template} onChange={(e) => patch({ template: e.target.value })} />
                <Select aria-label="shell" value={form.shell} onChange={(shell: string) => patch({ shell })} options={COMMAND_SHELLS.map((s) => ({ value: s, label: SHELL_NAMES[s] }))} />
                <Input aria-label="tags" placeholder={t("settings.commands.tags")} value={form.tags} onChange={(e) => patch({ tags: e.target.value })} />
                <Select aria-label="cwdMode" value={form.cwdMode} onChange={(cwdMode: string) => patch({ cwdMode })} options={CWD_MODES.map((m) => ({ value: m, label: CWD_NAMES[m] }))} />
                {form.cwdMode === "custom" && <Input aria-label="cwdPath" value={form.cwdPath} onChange={(e) => patch({ cwdPath: e.target.value })} />}
                <Checkbox checked={form.requiresConfirm} onChange={(e) => patch({ requiresConfirm: e.target.checked })}>
                    {t("settings.commands.requiresConfirm")}
                </Checkbox>
                <Checkbox checked={form.runInNewSession} onChange={(e) => patch({ runInNewSession: e.target.checked })}>
                    {t("settings.commands.runInNewSession")}
                </Checkbox>
                {problem !== null && (
                    <div className="mivora-form-error" data-form-error="command">
                        {problem}
                    </div>
                )}
            </div>
        </Modal>
    );
}

export function CommandsView({ commands = commandLibraryCommands, confirm = defaultConfirm }: { commands?: CommandLibraryCommands; confirm?: (title: string, content: string) => Promise<boolean> }) {
    const { t } = useTranslation();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const [catalog, setCatalog] = useState<CommandCatalog | null>(null);
    const [search, setSearch] = useState("");
    const [page, setPage] = useState(0);
    const [selected, setSelected] = useState<string | null>(null);
    const [form, setForm] = useState<{ initial: CommandForm; editing: CommandInfo | null } | null>(null);
    const [results, setResults] = useState<Record<string, CommandTestResult | string | "running">>({});
    // Commands written or edited here, and repository commands the user has seen and accepted.
    const trusted = useRef(new Set<string>());

    const load = useCallback(async () => {
        try {
            setCatalog(await commands.list(projectPath));
        } catch (error) {
            setCatalog(null);
            showToast.error({ key: "command-library-load-failed", title: t("settings.commands.loadFailed"), description: errorText(error), duration: 8 });
        }
    }, [commands, projectPath, t]);
    useEffect(() => {
        void load();
    }, [load]);

    const list = useMemo(() => filterCommands(catalog?.commands ?? [], search), [catalog, search]);
    const shown = pageOf(list, page);
    const current = catalog?.commands.find((c) => c.id === selected) ?? null;

    const submit = async (values: CommandForm): Promise<boolean> => {
        const draft = draftFromForm(values);
        if (typeof draft === "string") return false;
        try {
            const saved = form?.editing ? await commands.update(form.editing.id, draft, projectPath) : await commands.create(draft, projectPath);
            trusted.current.add(saved.id);
            await load();
            setSelected(saved.id);
            showToast.success(t(form?.editing ? "settings.commands.updateSuccess" : "settings.commands.createSuccess", { name: saved.name }));
            return true;
        } catch (error) {
            showToast.error({ key: "command-library-save-failed", title: t("settings.commands.saveFailed"), description: errorText(error), duration: 8 });
            return false;
        }
    };

    const remove = async (command: CommandInfo) => {
        if (!(await confirm(t("settings.commands.deleteConfirmTitle"), command.name))) return;
        try {
            await commands.remove(command.id, projectPath);
            setCatalog((c) => (c === null ? c : { ...c, commands: c.commands.filter((x) => x.id !== command.id) }));
            if (selected === command.id) setSelected(null);
        } catch (error) {
            showToast.error({ key: "command-library-delete-failed", title: t("settings.commands.deleteFailed"), description: errorText(error), duration: 8 });
        }
    };

    const testRun = async (command: CommandInfo) => {
        const unseen = !trusted.current.has(command.id);
        if (unseen || command.requiresConfirm) {
            const content = `${unseen ? t("settings.commands.fromRepository") + "\n\n" : ""}${command.template}`;
            if (!(await confirm(t("settings.commands.confirmTestRun", { name: command.name }), content))) return;
            trusted.current.add(command.id);
        }
        setResults((r) => ({ ...r, [command.id]: "running" }));
        try {
            const result = await commands.test(command.id, projectPath);
            setResults((r) => ({ ...r, [command.id]: result }));
            if (result.success) showToast.success(t("settings.commands.testRunSuccess", { name: command.name }));
            else showToast.warning(`命令 ${command.name} 已执行，但返回了非零退出码`);
        } catch (error) {
            const text = errorText(error) || t("settings.commands.testRunFailed");
            setResults((r) => ({ ...r, [command.id]: text }));
            showToast.error({ key: "command-library-test-failed", title: t("settings.commands.testRunFailed"), description: text, duration: 8 });
        }
    };

    const openFolder = async () => {
        try {
            await commands.open(await commands.ensureStore(projectPath));
        } catch (error) {
            showToast.error({ key: "command-library-open-failed", title: t("settings.commands.openDirectoryFailed"), description: errorText(error), duration: 8 });
        }
    };

    const result = current === null ? undefined : results[current.id];
    return (
        <div className="mivora-settings-page" data-settings-page="commands">
            <Typography.Title level={4}>
                {t("settings.menu.commands")} ({catalog?.commands.length ?? 0})
            </Typography.Title>
            <Space style={{ marginBottom: 12 }}>
                <Input.Search aria-label="search" allowClear value={search} onChange={(e) => (setSearch(e.target.value), setPage(0))} />
                <Button type="primary" data-command-action="add" onClick={() => setForm({ initial: emptyCommandForm(), editing: null })}>
                    {t("quickCommands.add")}
                </Button>
                <Button data-command-action="folder" onClick={() => void openFolder()}>
                    {t("settings.commands.openDirectory")}
                </Button>
            </Space>
            {list.length === 0 ? (
                <Empty description={t("settings.commands.empty")} />
            ) : (
                <>
                    {shown.map((command) => (
                        <div key={command.id} data-command={command.id} className={command.id === selected ? "mivora-command-row is-selected" : "mivora-command-row"} style={{ display: "flex", gap: 8, alignItems: "center", padding: "4px 0", cursor: "pointer" }} onClick={() => setSelected(command.id)}>
                            <strong>{command.name}</strong>
                            <Typography.Text type="secondary" style={{ flex: 1 }}>
                                {command.commandPreview}
                            </Typography.Text>
                            {command.tags.map((tag) => (
                                <Tag key={tag}>{tag}</Tag>
                            ))}
                        </div>
                    ))}
                    <Pagination size="small" current={page + 1} pageSize={COMMANDS_PER_PAGE} total={list.length} onChange={(next) => setPage(next - 1)} />
                </>
            )}
            {current !== null && (
                <div className="mivora-command-detail" data-command-detail={current.id} style={{ marginTop: 12 }}>
                    <Typography.Paragraph>{current.description}</Typography.Paragraph>
                    <pre data-command-template>{current.template}</pre>
                    <Typography.Text type="secondary">{current.filePath}</Typography.Text>
                    <Space style={{ display: "flex", marginTop: 8 }}>
                        <Button data-command-action="test" disabled={!current.supportsTestRun || result === "running"} onClick={() => void testRun(current)}>
                            {t("settings.commands.testRun")}
                        </Button>
                        <Button data-command-action="edit" onClick={() => setForm({ initial: formFromCommand(current), editing: current })}>
                            {t("quickCommands.edit")}
                        </Button>
                        <Button danger data-command-action="delete" onClick={() => void remove(current)}>
                            {t("quickCommands.delete")}
                        </Button>
                    </Space>
                    {result !== undefined && result !== "running" && (
                        <div data-command-test-result={typeof result === "string" ? "failure" : result.success ? "success" : "exit"}>
                            {typeof result === "string" ? (
                                result
                            ) : (
                                <>
                                    <div>
                                        {t("settings.commands.exitCode")}: {result.exitCode ?? "-"} · {result.durationMs} ms · {result.workingDirectory}
                                    </div>
                                    <pre data-command-stdout>{stripTerminalEscapes(result.stdout)}</pre>
                                    {result.stderr !== "" && <pre data-command-stderr>{stripTerminalEscapes(result.stderr)}</pre>}
                                </>
                            )}
                        </div>
                    )}
                </div>
            )}
            {form !== null && <CommandFormModal initial={form.initial} editing={form.editing !== null} onCancel={() => setForm(null)} onSubmit={submit} />}
        </div>
    );
}

function defaultConfirm(title: string, content: string): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({
            title,
            content: <pre style={{ whiteSpace: "pre-wrap", maxHeight: 240, overflow: "auto" }}>{content}</pre>,
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
        });
    });
}

export default function CommandsPage(_props: SettingsPageProps) {
    return <CommandsView />;
}

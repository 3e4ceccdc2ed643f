// The title bar's quick-command menu: the project's usable commands, most recently used first, a
// search, and the editor. A terminal command runs in the bottom runner; an agent prompt starts an
// agent session with the prompt. A second run within 300 ms is ignored. Loads carry a generation:
// only the newest counts, and one whose project changed meanwhile is dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Dropdown, Input, Modal } from "antd";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../app/appStores";
import { AGENT_IDS } from "../../agents/agentProfiles";
import { listen } from "../../bridge";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import { loadQuickCommandUsage, quickCommandCommands, recordQuickCommandUse, type QuickCommandCommands } from "./commands";
import { QuickCommandEditor } from "./QuickCommandEditor";
import { belongsTo, isUsable, orderByUsage, searchQuickCommands, type QuickCommand } from "./quickCommands";
import { isTrustedCommand, mergeProjectUsage, recordUse, trustCommand, useQuickCommandUsage } from "./quickCommandUsage";

export const RUN_REPEAT_GUARD_MS = 300;

export interface QuickCommandMenuProps {
    projectPath: string;
    /** Runs a terminal command in the bottom runner. */
    runInRunner(command: QuickCommand): Promise<void>;
    /** Starts an agent session with the command's prompt. */
    runAgentPrompt(command: QuickCommand): Promise<boolean>;
    commands?: QuickCommandCommands;
    loadUsage?: typeof loadQuickCommandUsage;
    /** Shows a command not written in this application and asks whether to run it. */
    confirmRun?: (command: QuickCommand) => Promise<boolean>;
    now?: () => number;
}

function askBeforeRun(command: QuickCommand, title: string): Promise<boolean> {
    return new Promise((resolve) => {
        Modal.confirm({
            title,
            content: <pre data-quick-command-confirm style={{ whiteSpace: "pre-wrap", maxHeight: 240, overflow: "auto" }}>{command.command}</pre>,
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
        });
    });
}

export function QuickCommandMenu({ projectPath, runInRunner, runAgentPrompt, commands = quickCommandCommands, loadUsage = loadQuickCommandUsage, now = Date.now, confirmRun }: QuickCommandMenuProps) {
    const { t } = useTranslation();
    const [list, setList] = useState<QuickCommand[]>([]);
    const [query, setQuery] = useState("");
    const [open, setOpen] = useState(false);
    const [editor, setEditor] = useState<{ editing: QuickCommand | null } | null>(null);
    const usage = useQuickCommandUsage((state) => state.byProject[projectPath]);
    const generation = useRef(0);
    const lastRun = useRef<{ id: string; at: number } | null>(null);

    const load = useCallback(() => {
        const mine = ++generation.current;
        commands.load(projectPath).then(
            (loaded) => {
                if (mine !== generation.current || appStore.getState().currentProjectPath !== projectPath) return;
                setList(loaded.filter((command) => belongsTo(command, projectPath)));
            },
            (error) => {
                if (mine !== generation.current) return;
                showToast.error({ key: "quick-commands-load-error", title: t("quickCommands.loadFailed"), description: errorText(error), duration: 8 });
            },
        );
    }, [commands, projectPath, t]);

    useEffect(() => {
        setList([]);
        load();
        loadUsage(projectPath).then(
            (stored) => mergeProjectUsage(projectPath, stored),
            (error: unknown) => console.warn("Could not load quick command usage:", error),
        );
        let stop: (() => void) | null = null;
        let gone = false;
        void listen("quick-commands-updated", () => load())
            .then((unlisten) => (gone ? unlisten() : (stop = unlisten)))
            .catch(() => undefined);
        const onFocus = () => load();
        window.addEventListener("focus", onFocus);
        return () => {
            gone = true;
            stop?.();
            window.removeEventListener("focus", onFocus);
        };
    }, [load, loadUsage, projectPath]);

    const shown = useMemo(() => {
        const usable = orderByUsage(
            list.filter((command) => isUsable(command, AGENT_IDS)),
            usage ?? {},
        );
        return searchQuickCommands(usable, query);
    }, [list, usage, query]);

    const run = async (command: QuickCommand) => {
        const at = now();
        if (lastRun.current !== null && lastRun.current.id === command.id && at - lastRun.current.at < RUN_REPEAT_GUARD_MS) return;
        lastRun.current = { id: command.id, at };
        setOpen(false);
        if (!isTrustedCommand(projectPath, command.id, command.command)) {
            const ask = confirmRun ?? ((c: QuickCommand) => askBeforeRun(c, t("quickCommands.confirmRunTitle", { label: c.label })));
            if (!(await ask(command))) return;
            trustCommand(projectPath, command.id, command.command);
        }
        if (command.action === "terminal-command") {
            await runInRunner(command);
            return;
        }
        if (!command.agentId) {
            showToast.error({ key: "quick-commands-agent-required", title: t("quickCommands.problems.agentRequired"), duration: 8 });
            return;
        }
        try {
            if (await runAgentPrompt(command)) recordUse(projectPath, command.id, recordQuickCommandUse);
        } catch (error) {
            showToast.error({ key: "quick-commands-run-error", title: t("quickCommands.runFailed"), description: errorText(error), duration: 8 });
        }
    };

    const save = async (command: QuickCommand, previous: QuickCommand | null): Promise<boolean> => {
        if (appStore.getState().currentProjectPath !== command.scope.repositoryId) {
            showToast.error({ key: "quick-commands-project-changed", title: t("quickCommands.projectChanged"), duration: 8 });
            return false;
        }
        try {
            await commands.save(command, previous?.scope ?? null);
            trustCommand(projectPath, command.id, command.command);
            load();
            return true;
        } catch (error) {
            showToast.error({ key: "quick-commands-save-error", title: t("quickCommands.saveFailed"), description: errorText(error), duration: 8 });
            return false;
        }
    };

    const panel = (
        <div className="mivora-quick-command-menu" data-quick-command-menu style={{ background: "var(--mivora-surface, #fff)", padding: 8, width: 360, boxShadow: "0 4px 16px rgba(0,0,0,.15)", borderRadius: 6 }}>
            <Input aria-label="quick command search" autoFocus allowClear placeholder={t("quickCommands.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
            <div style={{ maxHeight: 320, overflowY: "auto", margin: "6px 0" }}>
                {shown.length === 0 && <div style={{ padding: 6, opacity: 0.7 }}>{t("quickCommands.empty")}</div>}
                {shown.map((command) => (
                    <div key={command.id} data-quick-command-item={command.id} style={{ display: "flex", alignItems: "center", gap: 6, padding: "4px 6px", cursor: "pointer" }} onClick={() => void run(command)}>
                        <span style={{ flex: 1, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
                            <strong>{command.label}</strong> <code style={{ opacity: 0.7 }}>{command.command.split("\n")[0]}</code>
                        </span>
                        <Button
                            size="small"
                            type="text"
                            data-quick-command-edit={command.id}
                            onClick={(event) => {
                                event.stopPropagation();
                                setOpen(false);
                                setEditor({ editing: command });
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
                data-quick-command-action="add"
                onClick={() => {
                    setOpen(false);
                    setEditor({ editing: null });
                }}
            >
                {t("quickCommands.add")}
            </Button>
        </div>
    );

    return (
        <>
            <Dropdown open={open} onOpenChange={setOpen} trigger={["click"]} dropdownRender={() => panel}>
                <Button size="small" type="text" data-quick-command-trigger aria-label={t("quickCommands.title")}>
                    ⚡
                </Button>
            </Dropdown>
            {editor !== null && <QuickCommandEditor projectPath={projectPath} editing={editor.editing} onCancel={() => setEditor(null)} onSave={save} />}
        </>
    );
}

/** The menu as the title bar shows it for the window's project. */
export function ProjectQuickCommandMenu(props: Omit<QuickCommandMenuProps, "projectPath">) {
    const projectPath = useAppStore((state) => state.currentProjectPath);
    if (projectPath === null) return null;
    return <QuickCommandMenu key={projectPath} projectPath={projectPath} {...props} />;
}

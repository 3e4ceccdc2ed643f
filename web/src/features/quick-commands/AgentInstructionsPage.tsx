// The settings page of the instruction files agents read: the AGENTS files of the project
// (AGENTS.md, AGENTS.local.md, GEMINI.md) and Claude's CLAUDE.md of each scope. Each document keeps
// what was loaded beside the draft; a document that is loading, saving or failed is not saved.
import { useCallback, useEffect, useState } from "react";
import { Button, Input, Modal, Segmented, Space, Typography } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import { invoke } from "../../bridge";
import { MarkdownPreview } from "../../components/markdown-preview/MarkdownPreview";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";

export const AGENTS_TARGETS = [
    { id: "agents-workspace", scope: "workspace", file: "AGENTS.md", note: "项目根目录的开源通用 AI 协作规范，随 Git 提交，所有兼容智能体均会读取" },
    { id: "agents-local", scope: "local", file: "AGENTS.local.md", note: "当前机器专属私有覆盖（建议加入 .gitignore），不污染远程共享仓库" },
    { id: "gemini-compat", scope: "local", file: "GEMINI.md", note: "Antigravity CLI 原生兼容的传统规则文件；建议新项目统一使用 AGENTS.md" },
] as const;
export const AGENTS_READERS = ["codex", "antigravity", "opencode", "qoder", "pi"] as const;
export const CLAUDE_SCOPES = [
    { id: "user", label: "全局配置" },
    { id: "workspace", label: "项目配置" },
    { id: "local", label: "本地配置" },
] as const;

const MISSING = "目标路径不存在";
const EXISTS = "同名文件或文件夹已存在";

export interface InstructionDocument {
    filePath: string;
    exists: boolean;
    content: string;
    draft: string;
    encoding: string;
}

export interface InstructionCommands {
    readAgents(projectPath: string, file: string): Promise<InstructionDocument>;
    saveAgents(projectPath: string, document: InstructionDocument): Promise<void>;
    readClaude(scope: string, projectPath: string | null): Promise<InstructionDocument>;
    saveClaude(scope: string, content: string, projectPath: string | null): Promise<void>;
    open(path: string): Promise<unknown>;
}

const joinPath = (root: string, name: string) => `${root.replace(/\/+$/, "")}/${name}`;

export const instructionCommands: InstructionCommands = {
    async readAgents(projectPath, file) {
        const path = joinPath(projectPath, file);
        try {
            const read = await invoke<{ content: string; encoding: string }>("read_project_file", { projectPath, path });
            return { filePath: path, exists: true, content: read.content, draft: read.content, encoding: read.encoding };
        } catch (error) {
            if (errorText(error) !== MISSING) throw error;
            return { filePath: path, exists: false, content: "", draft: "", encoding: "utf-8" };
        }
    },
    async saveAgents(projectPath, document) {
        if (!document.exists) {
            const name = document.filePath.slice(document.filePath.lastIndexOf("/") + 1);
            try {
                await invoke<string>("create_project_file", { projectPath, parentPath: projectPath, name });
            } catch (error) {
                if (errorText(error) !== EXISTS) throw error;
            }
        }
        await invoke<null>("write_project_file", {
            projectPath,
            path: document.filePath,
            content: document.draft,
            encoding: document.encoding,
            expected: { content: document.content, encoding: document.encoding },
        });
    },
    async readClaude(scope, projectPath) {
        const detail = await invoke<{ filePath: string; exists: boolean; content: string }>("get_claude_md_detail", { scope, projectPath });
        return { ...detail, draft: detail.content, encoding: "utf-8" };
    },
    async saveClaude(scope, content, projectPath) {
        await invoke<unknown>("save_claude_md", { scope, content, projectPath });
    },
    open: (path) => invoke<unknown>("open_in_explorer", { path }),
};

type Standard = "agents" | "claude";

export function AgentInstructionsView({ commands = instructionCommands }: { commands?: InstructionCommands }) {
    const { t } = useTranslation();
    const projectPath = useAppStore((state) => state.currentProjectPath);
    const [standard, setStandard] = useState<Standard>("agents");
    const [target, setTarget] = useState<string>(projectPath === null ? "user" : "agents-workspace");
    const [doc, setDoc] = useState<InstructionDocument | null>(null);
    const [state, setState] = useState<"idle" | "loading" | "saving" | "error">("idle");
    const [preview, setPreview] = useState(false);

    const needsProject = !(standard === "claude" && target === "user");
    const load = useCallback(async () => {
        setDoc(null);
        if (needsProject && projectPath === null) return;
        setState("loading");
        try {
            const file = AGENTS_TARGETS.find((x) => x.id === target)?.file;
            const loaded = standard === "agents" && file !== undefined ? await commands.readAgents(projectPath!, file) : await commands.readClaude(target, projectPath);
            setDoc(loaded);
            setState("idle");
        } catch (error) {
            setState("error");
            showToast.error({ key: "agent-instructions-load-failed", title: t("settings.claudeMd.loadFailed"), description: errorText(error), duration: 8 });
        }
    }, [commands, needsProject, projectPath, standard, target, t]);
    useEffect(() => {
        void load();
    }, [load]);

    const dirty = doc !== null && doc.draft !== doc.content;
    const save = async () => {
        if (doc === null || state !== "idle") return;
        setState("saving");
        try {
            if (standard === "agents") await commands.saveAgents(projectPath!, doc);
            else await commands.saveClaude(target, doc.draft, projectPath);
            setDoc({ ...doc, exists: true, content: doc.draft });
            setState("idle");
            showToast.success(t("settings.claudeMd.saveSuccess"));
        } catch (error) {
            setState("idle");
            showToast.error({ key: "agent-instructions-save-failed", title: t("settings.claudeMd.saveFailed"), description: errorText(error), duration: 8 });
        }
    };
    const refresh = () => {
        if (!dirty) return void load();
        Modal.confirm({ title: t("settings.claudeMd.refresh"), content: "刷新会重新读取磁盘上的内容，当前编辑区中的未保存修改将丢失。", onOk: () => void load() });
    };
    const openLocation = async () => {
        if (doc === null) return;
        try {
            await commands.open(doc.exists ? doc.filePath : doc.filePath.slice(0, doc.filePath.lastIndexOf("/")) || "/");
        } catch (error) {
            showToast.error({ key: "agent-instructions-open-failed", title: t("settings.claudeMd.openFailed"), description: errorText(error), duration: 8 });
        }
    };

    const targets =
        standard === "agents"
            ? AGENTS_TARGETS.map((x) => ({ value: x.id, label: x.file, disabled: projectPath === null }))
            : CLAUDE_SCOPES.map((x) => ({ value: x.id, label: x.label, disabled: x.id !== "user" && projectPath === null }));
    const note = AGENTS_TARGETS.find((x) => x.id === target)?.note;
    return (
        <div className="mivora-settings-page" data-settings-page="claudeMd">
            <Typography.Title level={4}>{t("settings.menu.claudeMd")}</Typography.Title>
            <Space direction="vertical" style={{ width: "100%" }}>
                <Segmented
                    value={standard}
                    onChange={(value) => {
                        const next = value as Standard;
                        setStandard(next);
                        setTarget(next === "agents" ? "agents-workspace" : projectPath === null ? "user" : "workspace");
                    }}
                    options={[
                        { value: "agents", label: "AGENTS" },
                        { value: "claude", label: "CLAUDE.md" },
                    ]}
                />
                <Segmented value={target} onChange={(value) => setTarget(String(value))} options={targets} />
                {standard === "agents" && (
                    <Typography.Text type="secondary">
                        {note} · {AGENTS_READERS.join(", ")}
                    </Typography.Text>
                )}
                {needsProject && projectPath === null ? (
                    <Typography.Paragraph>{t("settings.claudeMd.openProjectFirst")}</Typography.Paragraph>
                ) : (
                    doc !== null && (
                        <>
                            <Space>
                                <Typography.Text code data-instruction-path>
                                    {doc.filePath}
                                </Typography.Text>
                                {dirty && <Typography.Text type="warning">{t("settings.claudeMd.unsaved")}</Typography.Text>}
                            </Space>
                            <Segmented value={preview ? "preview" : "edit"} onChange={(value) => setPreview(value === "preview")} options={[{ value: "edit", label: t("settings.claudeMd.edit") }, { value: "preview", label: t("settings.claudeMd.preview") }]} />
                            {preview ? (
                                <MarkdownPreview content={doc.draft} />
                            ) : (
                                <Input.TextArea aria-label="instructions" rows={16} value={doc.draft} onChange={(e) => setDoc({ ...doc, draft: e.target.value })} />
                            )}
                            <Space>
                                <Button type="primary" data-instruction-action="save" disabled={state !== "idle"} onClick={() => void save()}>
                                    {t("quickCommands.save")}
                                </Button>
                                <Button data-instruction-action="refresh" onClick={refresh}>
                                    {t("settings.claudeMd.refresh")}
                                </Button>
                                <Button data-instruction-action="open" onClick={() => void openLocation()}>
                                    {t("settings.claudeMd.openLocation")}
                                </Button>
                            </Space>
                        </>
                    )
                )}
            </Space>
        </div>
    );
}

export default function AgentInstructionsPage(_props: SettingsPageProps) {
    return <AgentInstructionsView />;
}

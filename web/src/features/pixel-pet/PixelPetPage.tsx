// The "pixelPet" settings page: the pet's switch, the built-in figures, the pixel size, and the
// character JSON with its linked file (export, load, save, the prompt for an agent).
import { Alert, Button, Input, Radio, Space, Switch } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../app/appStores";
import { invoke } from "../../bridge";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { SettingsRow, SettingsSection } from "../settings/pages/settingsRows";
import {
    aiPromptText,
    exportFileName,
    folderOf,
    guidePathOf,
    PET_GUIDE_TEXT,
    petConfigText,
    spriteGrid,
    validatePetFile,
    withJsonExtension,
} from "./petConfig";
import { linkPetFile, PetFileOperations, usePetFileState, writeLinkedPetFile, writeNewPetFile, type PetFileIo, type PetFileSnapshot } from "./petFile";
import { petFileIo } from "./petFileIo";
import { DEFAULT_PET_PRESET, PET_PRESET_IDS, presetConfig, presetJson, resolvePetConfig, type PetPresetId } from "./petPresets";
import { PetPreview } from "./PetPreview";

const JSON_FILTER = [{ name: "JSON", extensions: ["json"] }];

export interface PixelPetPageDeps {
    io: PetFileIo;
    chooseOpen(): Promise<string | null>;
    chooseSave(defaultName: string): Promise<string | null>;
    copy(text: string): Promise<void>;
}

const windowDeps: PixelPetPageDeps = {
    io: petFileIo,
    chooseOpen: async () => {
        const chosen = await invoke<unknown>("plugin:dialog|open", { directory: false, filters: JSON_FILTER });
        return typeof chosen === "string" ? chosen : null;
    },
    chooseSave: async (defaultName) => {
        const chosen = await invoke<unknown>("plugin:dialog|save", { filters: JSON_FILTER, defaultPath: defaultName });
        return typeof chosen === "string" ? withJsonExtension(chosen) : null;
    },
    copy: (text) => navigator.clipboard.writeText(text),
};

function storeConfig(raw: unknown): void {
    appStore.setState({ pixelPetConfig: raw });
}

type Notice = { kind: "success" | "error"; text: string } | null;

export default function PixelPetPage(props: SettingsPageProps & { deps?: PixelPetPageDeps }) {
    const deps = props.deps ?? windowDeps;
    const { t } = useTranslation();
    const visible = useAppStore((state) => state.pixelPetVisible);
    const stored = useAppStore((state) => state.pixelPetConfig);
    const filePath = useAppStore((state) => state.pixelPetFilePath);
    const fileError = usePetFileState((state) => (state.path === filePath ? state.error : null));
    const config = useMemo(() => resolvePetConfig(stored), [stored]);
    const currentText = useMemo(() => petConfigText(stored !== null && typeof stored === "object" ? stored : presetJson(DEFAULT_PET_PRESET)), [stored]);
    const [draft, setDraft] = useState(currentText);
    const [dirty, setDirty] = useState(false);
    const [draftKept, setDraftKept] = useState(false);
    const [editorError, setEditorError] = useState<string | null>(null);
    const [notice, setNotice] = useState<Notice>(null);
    const operations = useRef(new PetFileOperations());
    // What the file held when the user began editing: a save expects it, so that a change made on
    // disk meanwhile (even one the watch has shown since) is never overwritten by the draft.
    const draftBase = useRef<PetFileSnapshot | null>(null);
    const [busy, setBusy] = useState(false);

    // A change from elsewhere (the watched file, another page) shows in the editor unless the user
    // is editing: then the draft stays and a note says so.
    useEffect(() => {
        if (!dirty) {
            setDraft(currentText);
            setDraftKept(false);
        } else if (draft !== currentText) setDraftKept(true);
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [currentText]);

    const fail = (error: unknown) => setNotice({ kind: "error", text: `角色文件操作失败：${error instanceof Error ? error.message : String(error)}` });
    const succeed = (text: string) => setNotice({ kind: "success", text });

    async function operate<T>(work: () => Promise<T>, apply: (value: T) => void): Promise<void> {
        setBusy(true);
        try {
            const outcome = await operations.current.run(work, apply);
            if (outcome === "busy") return;
        } catch (error) {
            fail(error);
        } finally {
            setBusy(operations.current.busy);
        }
    }

    function adopt(raw: unknown, text: string) {
        storeConfig(raw);
        setDraft(text);
        setDirty(false);
        setDraftKept(false);
    }

    const exportTo = async (path: string, raw: unknown) => {
        const text = petConfigText(raw);
        await writeNewPetFile(deps.io, path, text);
        await writeNewPetFile(deps.io, guidePathOf(path), PET_GUIDE_TEXT, true);
        const read = await deps.io.read(folderOf(path), path);
        return { path, read, text };
    };

    const linkExported = (done: { path: string; read: { content: string; encoding: string } }) => {
        appStore.setState({ pixelPetFilePath: done.path });
        linkPetFile(done.path, done.read);
    };

    const apply = () => {
        const checked = validatePetFile(draft);
        if (!checked.ok) {
            setEditorError(checked.error);
            return;
        }
        setEditorError(null);
        if (filePath === null) {
            adopt(checked.raw, draft);
            succeed("像素宠物配置已更新");
            return;
        }
        const base = dirty ? draftBase.current : null;
        void operate(
            () => writeLinkedPetFile(deps.io, filePath, draft, base),
            () => undefined,
        ).then(() => {
            if (usePetFileState.getState().snapshot?.content === draft) {
                adopt(checked.raw, draft);
                succeed("像素宠物配置已更新");
            }
        });
    };

    const exportFile = () =>
        void operate(
            async () => {
                const path = await deps.chooseSave(exportFileName(config.id));
                return path === null ? null : exportTo(path, JSON.parse(currentText));
            },
            (done) => {
                if (done === null) return;
                linkExported(done);
                succeed("已导出角色及格式说明，并开启自动刷新");
            },
        );

    const loadFile = () =>
        void operate(
            async () => {
                const path = await deps.chooseOpen();
                if (path === null) return null;
                const read = await deps.io.read(folderOf(path), path);
                const checked = validatePetFile(read.content);
                if (!checked.ok) throw new Error(checked.error);
                return { path, read, raw: checked.raw };
            },
            (done) => {
                if (done === null) return;
                appStore.setState({ pixelPetFilePath: done.path });
                linkPetFile(done.path, done.read);
                adopt(done.raw, petConfigText(done.raw));
                succeed("已加载角色文件，并开启自动刷新");
            },
        );

    const copyPrompt = () =>
        void operate(
            async () => {
                let path = filePath;
                let exported: Awaited<ReturnType<typeof exportTo>> | null = null;
                if (path === null) {
                    const chosen = await deps.chooseSave(exportFileName(config.id));
                    if (chosen === null) return null;
                    exported = await exportTo(chosen, JSON.parse(currentText));
                    path = chosen;
                } else {
                    await writeNewPetFile(deps.io, guidePathOf(path), PET_GUIDE_TEXT, true);
                }
                await deps.copy(aiPromptText(path, guidePathOf(path), config.name));
                return { exported };
            },
            (done) => {
                if (done === null) return;
                if (done.exported !== null) linkExported(done.exported);
                succeed("已复制 AI 创作提示词到剪贴板");
            },
        );

    const choosePreset = (id: PetPresetId) => {
        operations.current.invalidate();
        appStore.setState({ pixelPetFilePath: null });
        linkPetFile(null);
        const raw = presetJson(id, config.pixelSize);
        adopt(raw, petConfigText(raw));
    };

    const setPixelSize = (size: number) => {
        const raw = { ...(JSON.parse(currentText) as Record<string, unknown>), pixelSize: size };
        const text = petConfigText(raw);
        if (filePath === null) {
            adopt(raw, text);
            return;
        }
        void operate(
            () => writeLinkedPetFile(deps.io, filePath, text),
            () => undefined,
        ).then(() => {
            if (usePetFileState.getState().snapshot?.content === text) adopt(raw, text);
        });
    };

    const unlink = () => {
        operations.current.invalidate();
        appStore.setState({ pixelPetFilePath: null });
        linkPetFile(null);
    };

    const reset = () => {
        unlink();
        const raw = presetJson(DEFAULT_PET_PRESET);
        adopt(raw, petConfigText(raw));
        succeed("已恢复默认像素宠物配置");
    };

    return (
        <div data-settings-page-body="pixelPet" className="mivora-pixel-pet-page">
            <SettingsSection title={t("settings.pixelPet.title")} name="pixelPet">
                <SettingsRow label={t("settings.pixelPet.visible")} name="pixelPetVisible">
                    <Switch data-pet-visible="" checked={visible} onChange={(value) => appStore.setState({ pixelPetVisible: value })} />
                </SettingsRow>
                <SettingsRow label={t("settings.pixelPet.pixelSize")} name="pixelPetSize">
                    <Radio.Group value={config.pixelSize} disabled={busy} onChange={(event) => setPixelSize(event.target.value as number)}>
                        {[1, 2, 3].map((size) => (
                            <Radio.Button key={size} value={size} data-pet-size={size}>{`${size}x`}</Radio.Button>
                        ))}
                    </Radio.Group>
                </SettingsRow>
            </SettingsSection>
            <div className="mivora-pixel-pet-presets">
                {PET_PRESET_IDS.map((id) => {
                    const preset = presetConfig(id);
                    const grid = spriteGrid(preset);
                    return (
                        <button type="button" key={id} className="mivora-pixel-pet-preset" data-pet-preset={id} aria-pressed={config.id === id && filePath === null} onClick={() => choosePreset(id)}>
                            <PetPreview config={preset} />
                            <span>{preset.name}</span>
                            <span>{`${grid.columns}×${grid.rows} Pixel`}</span>
                        </button>
                    );
                })}
            </div>
            {filePath !== null && (
                <div className="mivora-pixel-pet-link" data-pet-linked={filePath}>
                    <code>{filePath}</code>
                    {fileError === null ? (
                        <div>已关联文件，保存后约 1 秒自动刷新；关闭设置后仍生效。</div>
                    ) : (
                        <Alert type="warning" data-pet-file-error="" message="文件读取或校验失败，已保留上一次正常角色；修正后会自动恢复。" description={fileError} />
                    )}
                </div>
            )}
            {notice !== null && <Alert type={notice.kind} data-pet-notice={notice.kind} message={notice.text} />}
            {draftKept && (
                <Alert
                    type="info"
                    data-pet-draft-kept=""
                    message="文件已更新，预览已刷新。你的 JSON 草稿已保留；保存时会检查文件冲突。"
                    action={
                        <Button size="small" onClick={() => { setDraft(currentText); setDirty(false); setDraftKept(false); }}>
                            {t("settings.pixelPet.reloadEditor")}
                        </Button>
                    }
                />
            )}
            {editorError !== null && <Alert type="error" data-pet-editor-error="" message={editorError} />}
            <Input.TextArea
                data-pet-editor=""
                rows={12}
                spellCheck={false}
                style={{ fontFamily: "monospace" }}
                value={draft}
                onChange={(event) => {
                    if (!dirty) draftBase.current = usePetFileState.getState().snapshot;
                    setDraft(event.target.value);
                    setDirty(true);
                }}
            />
            <Space wrap className="mivora-pixel-pet-actions">
                <Button type="primary" data-pet-action="apply" disabled={busy} onClick={apply}>
                    {filePath === null ? t("settings.pixelPet.apply") : t("settings.pixelPet.saveFile")}
                </Button>
                <Button data-pet-action="export" disabled={busy} onClick={exportFile}>{t("settings.pixelPet.export")}</Button>
                <Button data-pet-action="load" disabled={busy} onClick={loadFile}>{t("settings.pixelPet.load")}</Button>
                <Button data-pet-action="copy-prompt" disabled={busy} onClick={copyPrompt}>{t("settings.pixelPet.copyPrompt")}</Button>
                <Button
                    data-pet-action="load-default"
                    onClick={() => {
                        if (!dirty) draftBase.current = usePetFileState.getState().snapshot;
                        setDraft(petConfigText(presetJson(DEFAULT_PET_PRESET)));
                        setDirty(true);
                    }}
                >
                    {t("settings.pixelPet.loadDefault")}
                </Button>
                {filePath !== null && <Button data-pet-action="unlink" onClick={unlink}>{t("settings.pixelPet.unlink")}</Button>}
                <Button danger data-pet-action="reset" onClick={reset}>{t("settings.pixelPet.reset")}</Button>
            </Space>
        </div>
    );
}

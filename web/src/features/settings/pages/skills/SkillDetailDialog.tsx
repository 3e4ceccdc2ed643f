// One skill's dialog: the content tab (the SKILL.md editor with preview and source, its format
// checked 250 ms after each edit, Ctrl+S / Cmd+S to save, the changed-on-disk banner with reload)
// and the management tab (the real file, every location with its switch, the folder button).
//
// A save sends the loaded text and resolved path as expectations: when the file or its link target
// changed meanwhile, the draft stays and the banner offers a reload. Leaving the dialog or
// reloading with unsaved edits asks first; while edits are unsaved, closing the window asks too.
import { Alert, Button, Modal, Segmented, Switch, Tabs, Tag } from "antd";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { MarkdownPreview } from "../../../../components/markdown-preview/MarkdownPreview";
import { errorText } from "../../../../core/errorText";
import { showToast } from "../../../../toast/showToast";
import { agentName } from "./agentNames";
import type { SkillAddress, SkillCommands } from "./commands";
import {
    canSave,
    isChangedOnDisk,
    isDirty,
    isLinkLocation,
    isProtectedLocation,
    skillFolderOf,
    withoutFrontmatter,
    type SkillCatalog,
    type SkillDetail,
    type SkillInfo,
    type SkillIssue,
} from "./skillsModel";

export const VALIDATION_DELAY_MS = 250;

function addressOf(location: SkillInfo): SkillAddress {
    return { agent: location.agent, scope: location.scope, folderName: location.folderName, enabled: location.enabled };
}

export interface SkillDetailDialogProps {
    commands: SkillCommands;
    projectPath: string | null;
    location: SkillInfo;
    catalog: SkillCatalog;
    onCatalogChanged: () => Promise<SkillCatalog | null>;
    /** The dialog now shows another location (the skill moved). */
    onFollow: (location: SkillInfo) => void;
    onClose: () => void;
}

export function SkillDetailDialog({ commands, projectPath, location, catalog, onCatalogChanged, onFollow, onClose }: SkillDetailDialogProps) {
    const { t } = useTranslation();
    const [tab, setTab] = useState("content");
    const [view, setView] = useState<"source" | "preview">("source");
    const [detail, setDetail] = useState<SkillDetail | null>(null);
    const [loadError, setLoadError] = useState<string | null>(null);
    const [draft, setDraft] = useState("");
    const [validated, setValidated] = useState<{ content: string; issues: SkillIssue[] } | null>(null);
    const [retry, setRetry] = useState(0);
    const [saving, setSaving] = useState(false);
    const [changedOnDisk, setChangedOnDisk] = useState(false);
    const [toggling, setToggling] = useState(false);
    const [pendingLeave, setPendingLeave] = useState<(() => void) | null>(null);
    const loadRound = useRef(0);

    const loaded = detail?.content ?? "";
    const dirty = detail !== null && isDirty({ loaded, draft });
    const saveAllowed = detail !== null && canSave({ loaded, draft, validated, saving });

    const load = useCallback(async () => {
        const mine = ++loadRound.current;
        try {
            const next = await commands.getSkillDetail(addressOf(location), projectPath);
            if (mine !== loadRound.current) return;
            setDetail(next);
            setDraft(next.content);
            setLoadError(null);
            setChangedOnDisk(false);
        } catch (error) {
            if (mine === loadRound.current) setLoadError(errorText(error));
        }
    }, [commands, location, projectPath]);

    useEffect(() => {
        void load();
    }, [load]);

    // The draft's format, checked once the typing pauses.
    useEffect(() => {
        if (detail === null) return;
        let current = true;
        const content = draft;
        const timer = setTimeout(() => {
            commands.validateSkillContent(content, location.folderName).then(
                (result) => current && setValidated({ content, issues: result.issues }),
                () => current && setValidated({ content, issues: ["validationUnavailable"] }),
            );
        }, VALIDATION_DELAY_MS);
        return () => {
            current = false;
            clearTimeout(timer);
        };
    }, [commands, detail, draft, location.folderName, retry]);

    // The window's own leave confirmation while edits are unsaved.
    useEffect(() => {
        if (!dirty) return;
        const ask = (event: BeforeUnloadEvent) => {
            event.preventDefault();
            event.returnValue = "";
        };
        window.addEventListener("beforeunload", ask);
        return () => window.removeEventListener("beforeunload", ask);
    }, [dirty]);

    const save = useCallback(async () => {
        if (detail === null || !canSave({ loaded: detail.content, draft, validated, saving })) return;
        setSaving(true);
        try {
            const saved = await commands.saveSkillContent({
                ...addressOf(location),
                projectPath,
                content: draft,
                expectedContent: detail.content,
                expectedResolvedPath: detail.skill.resolvedFilePath,
            });
            setDetail(saved);
            setChangedOnDisk(false);
            showToast.success(t("settings.skills.detail.saved"));
            void onCatalogChanged();
        } catch (error) {
            const text = errorText(error);
            if (isChangedOnDisk(text)) setChangedOnDisk(true);
            else showToast.error(t("settings.skills.detail.saveFailed", { error: text }));
        } finally {
            setSaving(false);
        }
    }, [commands, detail, draft, location, onCatalogChanged, projectPath, saving, t, validated]);

    const guard = (action: () => void) => {
        if (dirty) setPendingLeave(() => action);
        else action();
    };

    const onKeyDown = (event: KeyboardEvent) => {
        if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
            event.preventDefault();
            event.stopPropagation();
            void save();
        }
    };

    const locations = catalog.skills.filter((skill) => skill.resolvedFilePath === location.resolvedFilePath);
    if (!locations.some((skill) => skill.id === location.id && skill.enabled === location.enabled)) locations.unshift(location);

    const toggle = async (target: SkillInfo) => {
        setToggling(true);
        try {
            const moved = await commands.setSkillEnabled(addressOf(target), !target.enabled, projectPath);
            await onCatalogChanged();
            if (target.id === location.id && target.enabled === location.enabled) onFollow(moved);
        } catch (error) {
            showToast.error(t("settings.skills.detail.toggleFailed", { error: errorText(error) }));
        } finally {
            setToggling(false);
        }
    };

    const openFolder = (path: string) => {
        commands.openFolder(skillFolderOf(path)).catch((error: unknown) =>
            showToast.error(t("settings.skills.operationFailed", { error: errorText(error) })),
        );
    };

    const issues = validated !== null && validated.content === draft ? validated.issues : null;
    const content = (
        <div className="skill-detail__content">
            {changedOnDisk && (
                <Alert
                    data-skill-changed-on-disk
                    type="warning"
                    showIcon
                    title={t("settings.skills.detail.changedOnDisk")}
                    action={
                        <Button size="small" data-skill-reload onClick={() => guard(() => void load())}>
                            {t("settings.skills.detail.reload")}
                        </Button>
                    }
                />
            )}
            {loadError !== null && <Alert type="error" showIcon title={t("settings.skills.detail.loadFailed", { error: loadError })} />}
            <div className="skill-detail__toolbar">
                <Segmented
                    data-skill-view
                    value={view}
                    onChange={(value) => setView(value as "source" | "preview")}
                    options={[
                        { value: "source", label: t("settings.skills.detail.source") },
                        { value: "preview", label: t("settings.skills.detail.preview") },
                    ]}
                />
                <span className="skill-detail__status" data-skill-validation={issues === null ? "pending" : issues.length === 0 ? "valid" : "invalid"}>
                    {issues === null ? t("settings.skills.detail.validating") : issues.length === 0 ? t("settings.skills.detail.valid") : t("settings.skills.detail.fixBeforeSave")}
                </span>
                <Button type="primary" data-skill-save disabled={!saveAllowed} loading={saving} onClick={() => void save()}>
                    {t("settings.skills.detail.save")}
                </Button>
            </div>
            {issues !== null && issues.length > 0 && (
                <ul className="skill-detail__issues" data-skill-issues>
                    {issues.map((issue) => (
                        <li key={issue} data-skill-issue={issue}>
                            {t(`settings.skills.issues.${issue}`)}
                            {issue === "validationUnavailable" && (
                                <Button size="small" type="link" onClick={() => setRetry((n) => n + 1)}>
                                    {t("settings.skills.detail.retry")}
                                </Button>
                            )}
                        </li>
                    ))}
                </ul>
            )}
            {view === "source" ? (
                <textarea
                    className="skill-detail__editor"
                    data-skill-editor
                    spellCheck={false}
                    value={draft}
                    disabled={detail === null}
                    onChange={(event) => setDraft(event.target.value)}
                />
            ) : (
                <div className="skill-detail__preview" data-skill-preview>
                    <MarkdownPreview
                        content={withoutFrontmatter(draft)}
                        emptyText={t("settings.skills.editor.emptyBody")}
                        filePath={detail?.skill.resolvedFilePath ?? location.resolvedFilePath}
                        enableImagePreview={false}
                    />
                </div>
            )}
        </div>
    );

    const management = (
        <div className="skill-detail__manage">
            <div className="skill-detail__real-file">
                <span>{t("settings.skills.detail.realFile")}</span>
                <code data-skill-real-file>{detail?.skill.resolvedFilePath ?? location.resolvedFilePath}</code>
                <Button size="small" data-skill-open-folder onClick={() => openFolder(location.filePath)}>
                    {t("settings.skills.detail.openFolder")}
                </Button>
            </div>
            <h4>{t("settings.skills.detail.locations")}</h4>
            <ul className="skill-detail__locations">
                {locations.map((entry) => {
                    const protectedEntry = isProtectedLocation(entry, catalog.skills);
                    return (
                        <li key={entry.id + String(entry.enabled)} data-skill-manage-location={entry.id}>
                            <div className="skill-detail__location-head">
                                <Tag>{agentName(entry.agent)}</Tag>
                                <span>{t(`settings.scope.${entry.scope}`)}</span>
                                <Tag>{isLinkLocation(entry) ? t("settings.skills.row.linked") : t("settings.skills.row.direct")}</Tag>
                                <Switch
                                    data-skill-toggle={entry.id}
                                    checked={entry.enabled}
                                    disabled={toggling || saving || dirty || protectedEntry}
                                    onChange={() => void toggle(entry)}
                                />
                            </div>
                            <code className="skill-detail__path">{entry.filePath}</code>
                            <span className="skill-detail__readers">
                                {t("settings.skills.detail.readBy", { agents: entry.effectiveAgents.map(agentName).join(", ") })}
                            </span>
                            {protectedEntry && <span className="skill-detail__protected" data-skill-protected>{t("settings.skills.detail.protected")}</span>}
                        </li>
                    );
                })}
            </ul>
        </div>
    );

    return (
        <Modal
            open
            width={880}
            title={detail?.skill.name ?? location.name}
            footer={null}
            onCancel={() => guard(onClose)}
            destroyOnHidden
        >
            <div data-skill-detail={location.id} onKeyDown={onKeyDown}>
                <Tabs
                    activeKey={tab}
                    onChange={setTab}
                    items={[
                        { key: "content", label: t("settings.skills.detail.content"), children: content },
                        { key: "manage", label: <span data-skill-tab="manage">{t("settings.skills.detail.manage")}</span>, children: management },
                    ]}
                />
            </div>
            <Modal
                open={pendingLeave !== null}
                title={t("settings.skills.detail.unsavedTitle")}
                onCancel={() => setPendingLeave(null)}
                footer={[
                    <Button key="keep" data-skill-keep-editing onClick={() => setPendingLeave(null)}>
                        {t("settings.skills.detail.keepEditing")}
                    </Button>,
                    <Button
                        key="discard"
                        danger
                        data-skill-discard
                        onClick={() => {
                            const action = pendingLeave;
                            setPendingLeave(null);
                            setDraft(loaded);
                            action?.();
                        }}
                    >
                        {t("settings.skills.detail.discard")}
                    </Button>,
                ]}
            >
                {t("settings.skills.detail.unsavedBody")}
            </Modal>
        </Modal>
    );
}

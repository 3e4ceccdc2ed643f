// Git settings: automatic fetching, and the commit-message profiles (the instructions a generated
// commit message follows): the default, create from presets, edit, clone, reset and delete.
import { Button, Input, Modal, Popconfirm, Select, Switch, Tag, Tooltip } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../../app/appStores";
import {
    COMMIT_PROFILE_PRESETS,
    MAX_PROFILE_INSTRUCTIONS,
    MAX_PROFILE_NAME,
    checkProfileDraft,
    cloneProfile,
    deleteProfile,
    isBuiltinProfileId,
    isModifiedBuiltin,
    newProfileId,
    presetProfileName,
    resetBuiltinProfile,
    resetBuiltinProfiles,
    saveProfile,
    type ProfileDraftError,
    type ProfileSet,
} from "../commitProfiles";
import { GIT_FETCH_INTERVAL_CHOICES } from "../generalSettings";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { WhenSettingsPageHidden } from "../settingsPageShown";
import type { GitCommitMessageProfile } from "../settingsTypes";
import { applySettings } from "./pageStore";
import { SettingsRow, SettingsSection } from "./settingsRows";

const TEXT = "settings.agents.gitProfiles";

function applyProfiles(set: ProfileSet): void {
    applySettings({ gitCommitMessageProfiles: set.profiles, defaultGitCommitMessageProfileId: set.defaultId });
}

interface Editing {
    /** null while creating. */
    id: string | null;
    name: string;
    instructions: string;
    makeDefault: boolean;
    error: ProfileDraftError | null;
}

function ProfileDialog({ editing, set, onChange, onClose }: { editing: Editing; set: ProfileSet; onChange(next: Editing | null): void; onClose(): void }) {
    const { t } = useTranslation();
    const copyWord = t(`${TEXT}.copySuffix`);
    const existing = editing.id === null ? undefined : set.profiles.find((profile) => profile.id === editing.id);
    const save = () => {
        const checked = checkProfileDraft(editing, editing.id, set.profiles);
        if (!checked.ok) {
            onChange({ ...editing, error: checked.error });
            return;
        }
        const profile = { id: editing.id ?? newProfileId(), name: checked.name, instructions: checked.instructions };
        applyProfiles(saveProfile(set, profile, editing.makeDefault));
        onClose();
    };
    const clone = () => {
        if (editing.id === null) return;
        const cloned = cloneProfile(set, editing.id, copyWord, newProfileId());
        if (cloned === null) return;
        applyProfiles(cloned.set);
        onChange({ id: cloned.copy.id, name: cloned.copy.name, instructions: cloned.copy.instructions, makeDefault: false, error: null });
    };
    const reset = () => {
        if (editing.id === null) return;
        const next = resetBuiltinProfile(set, editing.id);
        applyProfiles(next);
        const profile = next.profiles.find((entry) => entry.id === editing.id)!;
        onChange({ ...editing, name: profile.name, instructions: profile.instructions, error: null });
    };
    return (
        <Modal
            open
            title={t(editing.id === null ? `${TEXT}.createTitle` : `${TEXT}.editTitle`)}
            onCancel={onClose}
            destroyOnHidden
            footer={null}
            width={640}
        >
            <div data-dialog="git-profile" className="mivora-git-profile-dialog">
                {editing.id === null && (
                    <div className="mivora-settings-row" data-profile-presets="">
                        <span>{t(`${TEXT}.presetsLabel`)}</span>
                        <div className="mivora-settings-row-control" style={{ flexWrap: "wrap" }}>
                            {COMMIT_PROFILE_PRESETS.map((preset) => (
                                <Button
                                    key={preset.id}
                                    size="small"
                                    data-profile-preset={preset.id}
                                    onClick={() =>
                                        onChange({
                                            ...editing,
                                            instructions: preset.instructions,
                                            name: editing.name.trim() === "" ? presetProfileName(preset, set.profiles, copyWord) : editing.name,
                                            error: null,
                                        })
                                    }
                                >
                                    {t(`${TEXT}.presets.${preset.id}`)}
                                </Button>
                            ))}
                        </div>
                    </div>
                )}
                <label className="mivora-settings-row-label">
                    <span>{t(`${TEXT}.name`)}</span>
                    <Input
                        name="profileName"
                        maxLength={MAX_PROFILE_NAME}
                        value={editing.name}
                        onChange={(event) => onChange({ ...editing, name: event.target.value, error: null })}
                    />
                </label>
                <label className="mivora-settings-row-label" style={{ marginTop: 12 }}>
                    <span>{t(`${TEXT}.instructions`)}</span>
                    <Input.TextArea
                        name="profileInstructions"
                        rows={8}
                        maxLength={MAX_PROFILE_INSTRUCTIONS}
                        showCount
                        value={editing.instructions}
                        onChange={(event) => onChange({ ...editing, instructions: event.target.value, error: null })}
                    />
                </label>
                {editing.error !== null && (
                    <div className="mivora-settings-error" role="alert" data-profile-error={editing.error}>
                        {t(`${TEXT}.errors.${editing.error}`)}
                    </div>
                )}
                <div className="mivora-settings-row" style={{ marginTop: 12 }}>
                    <label className="mivora-settings-row-control">
                        <Switch size="small" checked={editing.makeDefault || (editing.id !== null && set.defaultId === editing.id)} disabled={editing.id !== null && set.defaultId === editing.id} onChange={(value) => onChange({ ...editing, makeDefault: value })} />
                        <span>{t(`${TEXT}.setDefault`)}</span>
                    </label>
                    <div className="mivora-settings-row-control">
                        {editing.id !== null && (
                            <Button data-action="clone-profile" onClick={clone}>
                                {t(`${TEXT}.clone`)}
                            </Button>
                        )}
                        {existing !== undefined && isModifiedBuiltin(existing) && (
                            <Button data-action="reset-profile" onClick={reset}>
                                {t(`${TEXT}.reset`)}
                            </Button>
                        )}
                        <Button onClick={onClose}>{t(`${TEXT}.cancel`)}</Button>
                        <Button type="primary" data-action="save-profile" onClick={save}>
                            {t(`${TEXT}.save`)}
                        </Button>
                    </div>
                </div>
            </div>
        </Modal>
    );
}

function ProfileRow({ profile, set, onEdit }: { profile: GitCommitMessageProfile; set: ProfileSet; onEdit(): void }) {
    const { t } = useTranslation();
    const builtin = isBuiltinProfileId(profile.id);
    const modified = builtin && isModifiedBuiltin(profile);
    const lastOne = set.profiles.length <= 1;
    return (
        <div className="mivora-settings-row" data-profile={profile.id}>
            <div className="mivora-settings-row-label" style={{ flex: "1 1 auto" }}>
                <span>
                    <span data-profile-name="">{profile.name}</span> {set.defaultId === profile.id && <Tag color="processing">{t(`${TEXT}.default`)}</Tag>}
                    {modified && <Tag color="warning">{t(`${TEXT}.modified`)}</Tag>}
                </span>
                <span className="mivora-settings-row-hint" style={{ whiteSpace: "pre-wrap", maxHeight: 60, overflow: "hidden" }}>
                    {builtin && !modified ? t(`${TEXT}.layout.summaries.${profile.id}`) : profile.instructions}
                </span>
            </div>
            <div className="mivora-settings-row-control">
                <Button size="small" data-profile-edit={profile.id} onClick={onEdit}>
                    {t(`${TEXT}.edit`)}
                </Button>
                <Tooltip title={lastOne ? t(`${TEXT}.keepOne`) : undefined}>
                    <Popconfirm
                        title={t(`${TEXT}.deleteConfirm`, { name: profile.name })}
                        disabled={lastOne}
                        okText={t(`${TEXT}.delete`)}
                        cancelText={t(`${TEXT}.cancel`)}
                        okButtonProps={{ danger: true }}
                        onConfirm={() => applyProfiles(deleteProfile(set, profile.id))}
                    >
                        <Button size="small" danger data-profile-delete={profile.id} disabled={lastOne}>
                            {t(`${TEXT}.delete`)}
                        </Button>
                    </Popconfirm>
                </Tooltip>
            </div>
        </div>
    );
}

export default function GitPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const autoFetch = useAppStore((state) => state.gitAutoFetch);
    const interval = useAppStore((state) => state.gitAutoFetchIntervalMinutes);
    const profiles = useAppStore((state) => state.gitCommitMessageProfiles);
    const defaultId = useAppStore((state) => state.defaultGitCommitMessageProfileId);
    const [editing, setEditing] = useState<Editing | null>(null);
    const set: ProfileSet = { profiles, defaultId };
    const intervals: number[] = [...GIT_FETCH_INTERVAL_CHOICES];
    if (!intervals.includes(interval)) intervals.push(interval);
    intervals.sort((a, b) => a - b);

    return (
        <div data-settings-page-body="git">
            {/* A dialog does not outlive the page being shown. */}
            <WhenSettingsPageHidden onHidden={() => setEditing(null)} />
            <SettingsSection title={t("settings.agents.gitProfiles.fetchTitle")} name="fetch">
                <SettingsRow label={t(`${TEXT}.autoFetch`)} hint={t(`${TEXT}.autoFetchHint`)} name="gitAutoFetch">
                    <Switch checked={autoFetch} onChange={(value) => applySettings({ gitAutoFetch: value })} />
                </SettingsRow>
                <SettingsRow label={t(`${TEXT}.fetchInterval`)} name="gitAutoFetchIntervalMinutes">
                    <Select
                        style={{ width: 160 }}
                        disabled={!autoFetch}
                        value={interval}
                        onChange={(value) => applySettings({ gitAutoFetchIntervalMinutes: value })}
                        options={intervals.map((value) => ({ value, label: t(`${TEXT}.minutes`, { count: value }) }))}
                    />
                </SettingsRow>
            </SettingsSection>
            <SettingsSection title={t(`${TEXT}.title`)} name="profiles">
                <SettingsRow label={t(`${TEXT}.defaultProfile`)} hint={t(`${TEXT}.defaultProfileHint`)} name="defaultProfile">
                    <Select
                        style={{ width: 220 }}
                        value={defaultId}
                        onChange={(value) => applySettings({ defaultGitCommitMessageProfileId: value })}
                        options={profiles.map((profile) => ({ value: profile.id, label: profile.name }))}
                    />
                </SettingsRow>
                {profiles.map((profile) => (
                    <ProfileRow
                        key={profile.id}
                        profile={profile}
                        set={set}
                        onEdit={() => setEditing({ id: profile.id, name: profile.name, instructions: profile.instructions, makeDefault: false, error: null })}
                    />
                ))}
                <div className="mivora-settings-row">
                    <Popconfirm title={t(`${TEXT}.resetBuiltinsConfirm`)} okText={t(`${TEXT}.resetBuiltins`)} cancelText={t(`${TEXT}.cancel`)} onConfirm={() => applyProfiles(resetBuiltinProfiles(set))}>
                        <Button data-action="reset-builtin-profiles">{t(`${TEXT}.resetBuiltins`)}</Button>
                    </Popconfirm>
                    <Button type="primary" data-action="create-profile" onClick={() => setEditing({ id: null, name: "", instructions: "", makeDefault: false, error: null })}>
                        {t(`${TEXT}.create`)}
                    </Button>
                </div>
            </SettingsSection>
            {editing !== null && <ProfileDialog editing={editing} set={set} onChange={(next) => setEditing(next)} onClose={() => setEditing(null)} />}
        </div>
    );
}

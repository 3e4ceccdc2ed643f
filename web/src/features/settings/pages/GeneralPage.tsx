// General settings: appearance, language, terminal scrollback, the inactive-session threshold, how
// closing a window behaves, workspace restore, project opening and the file-manager entry.
import { Radio, Select, Switch } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { appStore, useAppStore } from "../../../app/appStores";
import { useAppEvent } from "../../../app/listenScoped";
import { errorText } from "../../../core/errorText";
import { closeBehaviourOf, parseBackgroundSettings, type CloseBehaviour } from "../../background/backgroundSettings";
import { BACKGROUND_SETTINGS_CHANGED } from "../../background/closeExit";
import { getBackgroundSettings, setBackgroundSettings } from "../../background/commands";
import { setExplorerContextMenuEnabled } from "../../file-manager-menu/commands";
import { getWorkspaceRestoreEnabled, setWorkspaceRestoreEnabled } from "../../recovery/commands";
import { WORKSPACE_RESTORE_SETTINGS_CHANGED } from "../../recovery/restoreSwitch";
import { showToast } from "../../../toast/showToast";
import { usePrefersDark } from "../../../theme/systemPreferences";
import { DARK_THEME_IDS, LIGHT_THEME_IDS, THEME_CATEGORIES, type ThemeId } from "../../../theme/themeIds";
import { THEMES } from "../../../theme/themes";
import { backgroundSettingsFor, CLOSE_BEHAVIOURS, SCROLLBACK_CHOICES, STALE_DAY_CHOICES, themeCardAfterKey } from "../generalSettings";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { LANGUAGE_SETTINGS, type InterfaceSettings } from "../settingsTypes";
import { applySettings } from "./pageStore";
import { SettingsRow, SettingsSection } from "./settingsRows";

const apply = applySettings;

function ThemeCards({ ids, value, onChange }: { ids: readonly ThemeId[]; value: ThemeId; onChange(id: ThemeId): void }) {
    const { t } = useTranslation();
    const refs = useRef(new Map<ThemeId, HTMLButtonElement>());
    return (
        <div className="mivora-theme-cards" role="radiogroup" aria-label={t("settings.general.theme")}>
            {ids.map((id) => (
                <button
                    key={id}
                    ref={(element) => {
                        if (element === null) refs.current.delete(id);
                        else refs.current.set(id, element);
                    }}
                    type="button"
                    role="radio"
                    className="mivora-theme-card"
                    data-theme-card={id}
                    aria-checked={id === value}
                    tabIndex={id === value ? 0 : -1}
                    onClick={() => onChange(id)}
                    onKeyDown={(event) => {
                        const next = themeCardAfterKey(ids, value, event.key);
                        if (next === null) return;
                        event.preventDefault();
                        onChange(next);
                        refs.current.get(next)?.focus();
                    }}
                >
                    <span className="mivora-theme-swatch" data-theme={id} style={{ background: THEMES[id].kind === "dark" ? "#141829" : "#f4f6fb", borderBottom: `6px solid ${THEMES[id].primary}` }} />
                    <span>{t(`settings.general.themes.${id}`)}</span>
                </button>
            ))}
        </div>
    );
}

/** A value the application keeps outside the settings record: read when the page opens, followed
 * through its change event, and written back (the previous value stays when that fails). */
function useApplicationValue<T>(options: {
    read(): Promise<unknown>;
    write(value: T): Promise<unknown>;
    parse(payload: unknown): T | null;
    event: string;
    onLoadFailed(error: string): void;
    onSaveFailed(error: string): void;
}) {
    const [value, setValue] = useState<T | null>(null);
    const [busy, setBusy] = useState(false);
    const latest = useRef(options);
    latest.current = options;
    useEffect(() => {
        let gone = false;
        latest.current.read().then(
            (answer) => {
                const parsed = latest.current.parse(answer);
                if (!gone && parsed !== null) setValue(parsed);
            },
            (error: unknown) => {
                if (!gone) latest.current.onLoadFailed(errorText(error));
            },
        );
        return () => {
            gone = true;
        };
    }, []);
    useAppEvent(options.event, (payload) => {
        const parsed = options.parse(payload);
        if (parsed !== null) setValue(parsed);
    });
    const change = (next: T) => {
        const previous = value;
        setValue(next);
        setBusy(true);
        options
            .write(next)
            .catch((error: unknown) => {
                setValue(previous);
                latest.current.onSaveFailed(errorText(error));
            })
            .finally(() => setBusy(false));
    };
    return { value, busy, change };
}

function useCloseBehaviour() {
    const { t } = useTranslation();
    const failed = (error: string) => showToast.error(t("background.actionFailed", { error }));
    return useApplicationValue<CloseBehaviour>({
        read: getBackgroundSettings,
        write: (behaviour) => setBackgroundSettings(backgroundSettingsFor(behaviour)),
        parse: (payload) => {
            const settings = parseBackgroundSettings(payload);
            return settings === null ? null : closeBehaviourOf(settings);
        },
        event: BACKGROUND_SETTINGS_CHANGED,
        onLoadFailed: failed,
        onSaveFailed: failed,
    });
}

function useWorkspaceRestore() {
    const { t } = useTranslation();
    return useApplicationValue<boolean>({
        read: getWorkspaceRestoreEnabled,
        write: setWorkspaceRestoreEnabled,
        parse: (payload) => (typeof payload === "boolean" ? payload : null),
        event: WORKSPACE_RESTORE_SETTINGS_CHANGED,
        onLoadFailed: (error) => showToast.error({ title: t("settings.general.workspaceRestoreLoadFailed"), description: error }),
        onSaveFailed: (error) => showToast.error({ title: t("settings.general.workspaceRestoreSaveFailed"), description: error }),
    });
}

function useExplorerMenu() {
    const { t } = useTranslation();
    const enabled = useAppStore((state) => state.explorerContextMenuEnabled);
    const [busy, setBusy] = useState(false);
    const running = useRef(false);
    const change = (next: boolean) => {
        if (running.current) return;
        running.current = true;
        setBusy(true);
        setExplorerContextMenuEnabled(next)
            .then(
                () => apply({ explorerContextMenuEnabled: next }),
                (error: unknown) =>
                    showToast.error({ title: t("settings.general.explorerContextMenuUpdateFailed"), description: errorText(error) }),
            )
            .finally(() => {
                running.current = false;
                setBusy(false);
            });
    };
    return { enabled, busy, change };
}

export default function GeneralPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const themeCategory = useAppStore((state) => state.themeCategory);
    const lightTheme = useAppStore((state) => state.lightTheme);
    const darkTheme = useAppStore((state) => state.darkTheme);
    const language = useAppStore((state) => state.language);
    const scrollback = useAppStore((state) => state.terminalScrollback);
    const staleDays = useAppStore((state) => state.staleSessionDays);
    const openBehavior = useAppStore((state) => state.projectOpenBehavior);
    const prefersDark = usePrefersDark();
    const dark = themeCategory === "dark" || (themeCategory === "system" && prefersDark);
    const close = useCloseBehaviour();
    const restore = useWorkspaceRestore();
    const explorer = useExplorerMenu();

    return (
        <div data-settings-page-body="general">
            <SettingsSection title={t("settings.general.appearance")} name="appearance">
                <SettingsRow label={t("settings.general.appearanceMode")} name="themeCategory">
                    <Radio.Group
                        optionType="button"
                        value={themeCategory}
                        onChange={(event) => apply({ themeCategory: event.target.value })}
                        options={THEME_CATEGORIES.map((category) => ({ value: category, label: t(`settings.general.themeCategories.${category}`) }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.general.theme")} name="theme">
                    {dark ? (
                        <ThemeCards ids={DARK_THEME_IDS} value={darkTheme} onChange={(id) => apply({ darkTheme: id as InterfaceSettings["darkTheme"] })} />
                    ) : (
                        <ThemeCards ids={LIGHT_THEME_IDS} value={lightTheme} onChange={(id) => apply({ lightTheme: id })} />
                    )}
                </SettingsRow>
                <SettingsRow label={t("settings.general.language")} name="language">
                    <Select
                        style={{ width: 180 }}
                        value={language}
                        onChange={(value) => apply({ language: value })}
                        options={LANGUAGE_SETTINGS.map((value) => ({ value, label: t(`settings.general.languages.${value}`) }))}
                    />
                </SettingsRow>
            </SettingsSection>
            <SettingsSection title={t("settings.general.workspace")} name="workspace">
                <SettingsRow label={t("settings.general.terminalScrollback")} name="terminalScrollback">
                    <Select
                        style={{ width: 180 }}
                        value={scrollback}
                        onChange={(value) => apply({ terminalScrollback: value })}
                        options={SCROLLBACK_CHOICES.map((value) => ({ value, label: t("settings.general.scrollbackLines", { count: value }) }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.general.staleSessionDays")} hint={t("settings.general.staleSessionDaysHint")} name="staleSessionDays">
                    <Select
                        style={{ width: 180 }}
                        value={staleDays}
                        onChange={(value) => appStore.setState({ staleSessionDays: value })}
                        options={STALE_DAY_CHOICES.map((value) => ({
                            value,
                            label: value === 0 ? t("settings.general.staleNever") : t("settings.general.staleDays", { count: value }),
                        }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.general.closeBehavior")} name="closeBehavior">
                    <Radio.Group
                        optionType="button"
                        disabled={close.value === null || close.busy}
                        value={close.value ?? undefined}
                        onChange={(event) => close.change(event.target.value)}
                        options={CLOSE_BEHAVIOURS.map((value) => ({ value, label: t(`settings.general.closeBehaviors.${value}`) }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.general.workspaceRestore")} hint={t("settings.general.workspaceRestoreHint")} name="workspaceRestore">
                    <Switch checked={restore.value === true} disabled={restore.value === null} loading={restore.busy} onChange={restore.change} />
                </SettingsRow>
                <SettingsRow label={t("settings.general.projectOpenBehavior")} name="projectOpenBehavior">
                    <Select
                        style={{ width: 180 }}
                        value={openBehavior}
                        onChange={(value) => apply({ projectOpenBehavior: value })}
                        options={(["ask", "current_window", "new_window"] as const).map((value) => ({ value, label: t(`settings.general.projectOpenBehaviors.${value}`) }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.general.explorerContextMenu")} hint={t("settings.general.explorerContextMenuHint")} name="explorerContextMenu">
                    <Switch checked={explorer.enabled} loading={explorer.busy} onChange={explorer.change} />
                </SettingsRow>
            </SettingsSection>
        </div>
    );
}

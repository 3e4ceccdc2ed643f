// Shortcut settings: every action's keys, recorded by pressing them, cleared or reset. A binding
// that another action already has is refused.
import { Button, Popconfirm } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { shortcutRegistry, shortcutStore, useAppStore, useShortcutStore } from "../../../app/appStores";
import { DOUBLE_SHIFT, SHORTCUT_DEFINITIONS, VOICE_SHORTCUT_ID, type ShortcutDefinition } from "../../../shortcuts/shortcutKeys";
import { showToast } from "../../../toast/showToast";
import { settingsPageCommands } from "../pageCommands";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { WhenSettingsPageHidden } from "../settingsPageShown";
import {
    DEFAULT_VOICE_SHORTCUT_TEXT,
    DoubleShiftDetector,
    bindingOf,
    clashingAction,
    defaultBindingOf,
    recordKeyDown,
    recordMouseButton,
    type RecordedInput,
} from "../shortcutSettings";
import { applySettings } from "./pageStore";
import { SettingsSection } from "./settingsRows";

interface Recording {
    id: string;
    preparing: boolean;
}

function setBinding(id: string, keys: string | null): void {
    if (id === VOICE_SHORTCUT_ID) applySettings({ voiceShortcut: keys ?? DEFAULT_VOICE_SHORTCUT_TEXT });
    else shortcutStore.getState().setOverride(id, keys);
}

export default function ShortcutsPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const overrides = useShortcutStore((state) => state.overrides);
    const voiceShortcut = useAppStore((state) => state.voiceShortcut);
    const [recording, setRecording] = useState<Recording | null>(null);
    const attempt = useRef(0);
    const latest = useRef({ overrides, voiceShortcut });
    latest.current = { overrides, voiceShortcut };

    const keysText = (keys: string) => (keys === "" ? t("settings.shortcuts.notSet") : keys === DOUBLE_SHIFT ? t("settings.shortcuts.doubleShift") : keys);

    const stop = () => {
        attempt.current++;
        setRecording(null);
    };

    /** Binds `keys` to `id` (null: its default); refused when another action has them. */
    const bind = (id: string, keys: string | null): boolean => {
        const definition = SHORTCUT_DEFINITIONS.find((entry) => entry.id === id);
        const wanted = keys ?? (definition === undefined ? "" : defaultBindingOf(definition));
        const clash = clashingAction(id, wanted, latest.current.overrides, latest.current.voiceShortcut);
        if (clash !== null) {
            showToast.error(t("settings.shortcuts.conflict", { action: t(clash.textKey) }));
            return false;
        }
        setBinding(id, keys);
        return true;
    };

    const start = (definition: ShortcutDefinition) => {
        if (recording !== null) return;
        const mine = ++attempt.current;
        setRecording({ id: definition.id, preparing: true });
        settingsPageCommands.suspendVoiceGlobalShortcut().then(
            () => {
                if (attempt.current === mine) setRecording({ id: definition.id, preparing: false });
            },
            () => {
                if (attempt.current !== mine) return;
                stop();
                showToast.error(t("settings.voiceRecognition.shortcutRecordFailed"));
            },
        );
    };

    // While recording, every key and mouse button goes to the recorder first.
    const active = recording !== null && !recording.preparing ? recording.id : null;
    useEffect(() => {
        if (active === null) return;
        const doubleShift = new DoubleShiftDetector();
        const take = (input: RecordedInput, event: Event) => {
            if (input.kind === "ignore") return;
            event.preventDefault();
            event.stopPropagation();
            if (input.kind === "cancel") stop();
            else if (input.kind === "invalid") showToast.warning(t("settings.shortcuts.invalid"));
            else {
                bind(active, input.keys);
                stop();
            }
        };
        const release = shortcutRegistry.record({
            keyDown(event) {
                doubleShift.keyDown(event);
                const input = recordKeyDown(event);
                // Modifiers held on their own wait for the key; they reach nothing else meanwhile.
                if (input.kind === "ignore" && !event.isComposing) {
                    event.preventDefault();
                    event.stopPropagation();
                }
                take(input, event);
            },
            keyUp(event) {
                if (doubleShift.keyUp(event, Date.now()) && active === "searchEverywhere") take({ kind: "bind", keys: DOUBLE_SHIFT }, event);
            },
            mouseDown(event) {
                take(recordMouseButton(event), event);
            },
            blur() {
                stop();
            },
        });
        return release;
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [active]);

    // Recording ends with the page, and the voice shortcut is registered again either way.
    const wasRecording = useRef(false);
    useEffect(() => {
        if (recording !== null) wasRecording.current = true;
        else if (wasRecording.current) {
            wasRecording.current = false;
            void settingsPageCommands.restoreVoiceGlobalShortcut(latest.current.voiceShortcut);
        }
    }, [recording]);
    useEffect(
        () => () => {
            attempt.current++;
            if (wasRecording.current) void settingsPageCommands.restoreVoiceGlobalShortcut(latest.current.voiceShortcut);
        },
        [],
    );

    const resetAll = () => {
        shortcutStore.getState().replaceOverrides({});
        applySettings({ voiceShortcut: DEFAULT_VOICE_SHORTCUT_TEXT });
    };

    return (
        <div data-settings-page-body="shortcuts">
            {/* Leaving the page ends a recording. */}
            <WhenSettingsPageHidden onHidden={() => recording !== null && stop()} />
            <SettingsSection title={t("settings.shortcuts.title")} name="shortcuts">
                <p className="mivora-settings-row-hint">{t("settings.shortcuts.hint")}</p>
                {SHORTCUT_DEFINITIONS.map((definition) => {
                    const keys = bindingOf(definition, overrides, voiceShortcut);
                    const isDefault = keys === defaultBindingOf(definition);
                    const mine = recording?.id === definition.id;
                    return (
                        <div className="mivora-settings-row" key={definition.id} data-shortcut={definition.id}>
                            <div className="mivora-settings-row-label">
                                <span>{t(definition.textKey)}</span>
                            </div>
                            <div className="mivora-settings-row-control">
                                <Button
                                    data-shortcut-record={definition.id}
                                    data-recording={mine ? (recording!.preparing ? "preparing" : "recording") : undefined}
                                    type={mine ? "primary" : "default"}
                                    disabled={recording !== null && !mine}
                                    onClick={() => (mine ? stop() : start(definition))}
                                    style={{ minWidth: 150 }}
                                >
                                    <span data-shortcut-keys={definition.id}>
                                        {mine ? t(recording!.preparing ? "settings.shortcuts.preparing" : "settings.shortcuts.recording") : keysText(keys)}
                                    </span>
                                </Button>
                                <Button data-shortcut-clear={definition.id} disabled={keys === "" || recording !== null} onClick={() => setBinding(definition.id, "")}>
                                    {t("settings.shortcuts.clear")}
                                </Button>
                                <Button data-shortcut-reset={definition.id} disabled={isDefault || recording !== null} onClick={() => bind(definition.id, null)}>
                                    {t("settings.shortcuts.reset")}
                                </Button>
                            </div>
                        </div>
                    );
                })}
                <div className="mivora-settings-row">
                    <span />
                    <Popconfirm title={t("settings.shortcuts.resetAllConfirm")} onConfirm={resetAll} okText={t("settings.shortcuts.resetAll")} cancelText={t("settings.shortcuts.cancel")}>
                        <Button data-action="reset-all-shortcuts" disabled={recording !== null}>
                            {t("settings.shortcuts.resetAll")}
                        </Button>
                    </Popconfirm>
                </div>
            </SettingsSection>
        </div>
    );
}

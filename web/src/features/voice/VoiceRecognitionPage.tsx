// The "voiceRecognition" settings page: the recognition service, key, model, region or
// authentication and language; the polishing of recognised text; the voice shortcut and the
// microphone button; and live checks of both services with the entered keys.
import { Button, Input, Modal, Select, Switch } from "antd";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge";
import { useAppStore } from "../../app/appStores";
import { showToast } from "../../toast/showToast";
import { DEFAULT_VOICE_SHORTCUT, VOICE_POLISH_MODELS, normalizePolishModel } from "../settings/normalizeSettings";
import type { SettingsPageProps } from "../settings/settingsPageRegistry";
import { applySettings } from "../settings/pages/pageStore";
import { SettingsRow, SettingsSection } from "../settings/pages/settingsRows";
import type { InterfaceSettings } from "../settings/settingsTypes";
import { isDashScopeModel } from "./voiceRecognition";
import { checkPolishing, checkRecognition } from "./voiceSettingsChecks";

const MODELS = [
    { provider: "mimo", value: "mimo-v2.5-asr", label: "MiMo v2.5 ASR", kind: "cloud" },
    { provider: "dashscope", value: "qwen-audio-3.0-asr-flash-streaming", label: "Qwen-Audio-3.0-ASR-Flash-Streaming", kind: "realtime" },
    { provider: "dashscope", value: "qwen3-asr-flash", label: "Qwen3-ASR-Flash", kind: "nonRealtime" },
] as const;
const REGIONS = ["beijing", "singapore", "us"] as const;
const MAX_INSTRUCTIONS = 2000;

/** Whether the model lets the user choose the recognition language. */
export function supportsLanguage(model: string): boolean {
    return model.startsWith("qwen3-asr-flash") || model === "qwen-audio-3.0-asr-flash-streaming";
}

export default function VoiceRecognitionPage({ navigate }: SettingsPageProps) {
    const { t } = useTranslation();
    const s = useAppStore((state) => state) as unknown as InterfaceSettings;
    const [busy, setBusy] = useState<"asr" | "polish" | null>(null);
    const dashscope = isDashScopeModel(s.asrModel);
    const apply = (patch: Partial<InterfaceSettings>) => applySettings(patch as never);
    const polishModel = normalizePolishModel(s.voicePolishProvider, s.voicePolishModel);

    const testRecognition = async () => {
        setBusy("asr");
        try {
            const text = await checkRecognition(
                { apiKey: s.asrApiKey, model: s.asrModel, region: s.asrRegion, language: s.asrLanguage, authMode: s.asrAuthMode },
                {
                    invoke: (command, args) => invoke(command, args),
                    fetch: (url, init) => fetch(url, init),
                    sessionId: () => (typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `settings-test-${Date.now()}`),
                },
            );
            showToast.success(text);
        } catch (error) {
            showToast.error(error instanceof Error ? error.message : String(error));
        } finally {
            setBusy(null);
        }
    };
    const testPolishing = async () => {
        setBusy("polish");
        try {
            const text = await checkPolishing(
                {
                    sample: t("settings.voiceRecognition.polishingTestSample"),
                    provider: s.voicePolishProvider,
                    model: polishModel,
                    apiKey: s.voicePolishApiKey,
                    authMode: s.voicePolishAuthMode,
                    region: s.voicePolishRegion,
                    style: s.voicePolishStyle,
                    instructions: s.voicePolishInstructions,
                },
                { invoke: (command, args) => invoke(command, args) },
            );
            Modal.info({ title: t("settings.voiceRecognition.polishTestTitle"), content: text });
        } catch (error) {
            showToast.error(error instanceof Error ? error.message : String(error));
        } finally {
            setBusy(null);
        }
    };

    const keyPlaceholder = dashscope
        ? t("settings.voiceRecognition.apiKeyPlaceholderDashScope")
        : s.asrAuthMode === "token-plan"
          ? t("settings.voiceRecognition.apiKeyPlaceholderTokenPlan")
          : t("settings.voiceRecognition.apiKeyPlaceholderApi");

    return (
        <div data-settings-page-body="voiceRecognition">
            <SettingsSection title={t("settings.voiceRecognition.title")} name="voiceRecognition">
                <SettingsRow label={t("settings.voiceRecognition.provider")} name="asrProvider">
                    <Select
                        style={{ width: 220 }}
                        value={dashscope ? "dashscope" : "mimo"}
                        onChange={(provider) => apply({ asrModel: provider === "dashscope" ? "qwen-audio-3.0-asr-flash-streaming" : "mimo-v2.5-asr" })}
                        options={[
                            { value: "mimo", label: "MiMo" },
                            { value: "dashscope", label: "DashScope" },
                        ]}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.apiKey")} name="asrApiKey">
                    <Input.Password style={{ width: 320 }} value={s.asrApiKey} placeholder={keyPlaceholder} onChange={(e) => apply({ asrApiKey: e.target.value })} />
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.model")} name="asrModel">
                    <Select
                        style={{ width: 320 }}
                        value={s.asrModel}
                        onChange={(asrModel) => apply({ asrModel })}
                        options={MODELS.filter((m) => (m.provider === "dashscope") === dashscope).map((m) => ({
                            value: m.value,
                            label: `${m.label} · ${t(`settings.voiceRecognition.modelOptions.${m.kind}`)}`,
                        }))}
                    />
                </SettingsRow>
                {dashscope ? (
                    <SettingsRow label={t("settings.voiceRecognition.region")} name="asrRegion">
                        <Select style={{ width: 160 }} value={s.asrRegion} onChange={(asrRegion) => apply({ asrRegion })} options={REGIONS.map((value) => ({ value, label: value }))} />
                    </SettingsRow>
                ) : (
                    <SettingsRow label={t("settings.voiceRecognition.authMode")} name="asrAuthMode">
                        <Select
                            style={{ width: 160 }}
                            value={s.asrAuthMode}
                            onChange={(asrAuthMode) => apply({ asrAuthMode })}
                            options={[
                                { value: "token-plan", label: "Token Plan" },
                                { value: "api", label: "API" },
                            ]}
                        />
                    </SettingsRow>
                )}
                <SettingsRow
                    label={t("settings.voiceRecognition.language")}
                    hint={supportsLanguage(s.asrModel) ? undefined : t("settings.voiceRecognition.languageUnsupported")}
                    name="asrLanguage"
                >
                    <Select
                        style={{ width: 160 }}
                        disabled={!supportsLanguage(s.asrModel)}
                        value={supportsLanguage(s.asrModel) ? s.asrLanguage : "auto"}
                        onChange={(asrLanguage) => apply({ asrLanguage })}
                        options={["auto", "zh", "en", "ja"].map((value) => ({ value, label: value }))}
                    />
                </SettingsRow>
                <SettingsRow label="" name="asrTest">
                    <Button loading={busy === "asr"} disabled={s.asrApiKey === "" || busy !== null} onClick={() => void testRecognition()}>
                        {t("settings.voiceRecognition.testRecognition")}
                    </Button>
                </SettingsRow>
            </SettingsSection>
            <SettingsSection title={t("settings.voiceRecognition.polishing")} name="voicePolish">
                <SettingsRow label={t("settings.voiceRecognition.polishEnabled")} name="voicePolishEnabled">
                    <Switch checked={s.voicePolishEnabled} onChange={(voicePolishEnabled) => apply({ voicePolishEnabled })} />
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.polishProvider")} name="voicePolishProvider">
                    <Select
                        style={{ width: 200 }}
                        value={s.voicePolishProvider}
                        onChange={(voicePolishProvider) => apply({ voicePolishProvider, voicePolishModel: normalizePolishModel(voicePolishProvider, s.voicePolishModel) })}
                        options={[
                            { value: "deepseek", label: "DeepSeek" },
                            { value: "dashscope", label: "DashScope" },
                            { value: "mimo", label: "MiMo" },
                        ]}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.polishStyle")} name="voicePolishStyle">
                    <Select
                        style={{ width: 240 }}
                        value={s.voicePolishStyle}
                        onChange={(voicePolishStyle) => apply({ voicePolishStyle })}
                        options={(["continuous", "paragraphs", "structured"] as const).map((value) => ({
                            value,
                            label: t(`settings.voiceRecognition.polishingStyles.${value}`),
                        }))}
                    />
                </SettingsRow>
                <SettingsRow
                    label={t("settings.voiceRecognition.polishApiKey")}
                    hint={s.voicePolishApiKey === "" ? t("settings.voiceRecognition.polishNoKey") : undefined}
                    name="voicePolishApiKey"
                >
                    <Input.Password style={{ width: 320 }} value={s.voicePolishApiKey} onChange={(e) => apply({ voicePolishApiKey: e.target.value })} />
                </SettingsRow>
                {s.voicePolishProvider === "mimo" ? (
                    <SettingsRow label={t("settings.voiceRecognition.authMode")} name="voicePolishAuthMode">
                        <Select
                            style={{ width: 160 }}
                            value={s.voicePolishAuthMode}
                            onChange={(voicePolishAuthMode) => apply({ voicePolishAuthMode })}
                            options={[
                                { value: "token-plan", label: "Token Plan" },
                                { value: "api", label: "API" },
                            ]}
                        />
                    </SettingsRow>
                ) : null}
                {s.voicePolishProvider === "dashscope" ? (
                    <SettingsRow label={t("settings.voiceRecognition.region")} name="voicePolishRegion">
                        <Select style={{ width: 160 }} value={s.voicePolishRegion} onChange={(voicePolishRegion) => apply({ voicePolishRegion })} options={REGIONS.map((value) => ({ value, label: value }))} />
                    </SettingsRow>
                ) : null}
                <SettingsRow label={t("settings.voiceRecognition.polishModel")} name="voicePolishModel">
                    <Select
                        style={{ width: 220 }}
                        value={polishModel}
                        onChange={(voicePolishModel) => apply({ voicePolishModel })}
                        options={VOICE_POLISH_MODELS[s.voicePolishProvider].map((value) => ({ value, label: value }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.polishInstructions")} name="voicePolishInstructions">
                    <Input.TextArea
                        style={{ width: 420 }}
                        rows={3}
                        maxLength={MAX_INSTRUCTIONS}
                        showCount
                        value={s.voicePolishInstructions}
                        onChange={(e) => apply({ voicePolishInstructions: e.target.value.slice(0, MAX_INSTRUCTIONS) })}
                    />
                </SettingsRow>
                <SettingsRow label="" name="voicePolishTest">
                    <Button loading={busy === "polish"} disabled={busy !== null} onClick={() => void testPolishing()}>
                        {t("settings.voiceRecognition.testPolishing")}
                    </Button>
                </SettingsRow>
            </SettingsSection>
            <SettingsSection name="voiceInput">
                <SettingsRow label={t("settings.voiceRecognition.shortcut")} hint={t("settings.voiceRecognition.shortcutHint")} name="voiceShortcut">
                    <Button type="link" onClick={() => navigate("shortcuts")}>
                        {s.voiceShortcut === "" ? "—" : s.voiceShortcut}
                    </Button>
                    <Button onClick={() => apply({ voiceShortcut: DEFAULT_VOICE_SHORTCUT })}>{t("settings.voiceRecognition.resetShortcut")}</Button>
                    <Button onClick={() => apply({ voiceShortcut: "" })}>{t("settings.voiceRecognition.clearShortcut")}</Button>
                </SettingsRow>
                <SettingsRow label={t("settings.voiceRecognition.triggerVisible")} name="voiceTriggerVisible">
                    <Switch checked={s.voiceTriggerVisible} onChange={(voiceTriggerVisible) => apply({ voiceTriggerVisible })} />
                </SettingsRow>
            </SettingsSection>
        </div>
    );
}

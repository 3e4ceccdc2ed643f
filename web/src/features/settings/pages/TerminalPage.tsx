// Terminal settings: the default shell, the editor's and the terminal's font sizes, the cursor
// blink and the renderer.
import { Select, Switch } from "antd";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../../app/appStores";
import { PLAIN_SHELLS } from "../../../terminal/shells";
import { FONT_SIZE_CHOICES } from "../generalSettings";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { applySettings } from "./pageStore";
import { SettingsRow, SettingsSection } from "./settingsRows";

const apply = applySettings;

function fontSizeOptions(current: number) {
    const sizes: number[] = [...FONT_SIZE_CHOICES];
    // A size stored by another version stays visible until the user picks one of these.
    if (!sizes.includes(current)) sizes.push(current);
    return sizes.sort((a, b) => a - b).map((value) => ({ value, label: `${value}px` }));
}

export default function TerminalPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const shell = useAppStore((state) => state.defaultTerminalShell);
    const editorFontSize = useAppStore((state) => state.editorFontSize);
    const terminalFontSize = useAppStore((state) => state.terminalFontSize);
    const cursorBlink = useAppStore((state) => state.terminalCursorBlink);
    const renderer = useAppStore((state) => state.terminalRenderer);
    return (
        <div data-settings-page-body="terminal">
            <SettingsSection title={t("settings.terminal.title")} name="terminal">
                <SettingsRow label={t("settings.terminal.defaultShell")} hint={t("settings.terminal.defaultShellHint")} name="defaultTerminalShell">
                    <Select
                        style={{ width: 220 }}
                        value={shell}
                        onChange={(value) => apply({ defaultTerminalShell: value })}
                        options={PLAIN_SHELLS.map((value) => ({ value, label: t(`settings.terminal.shells.${value}`) }))}
                    />
                </SettingsRow>
                <SettingsRow label={t("settings.terminal.editorFontSize")} name="editorFontSize">
                    <Select style={{ width: 120 }} value={editorFontSize} onChange={(value) => apply({ editorFontSize: value })} options={fontSizeOptions(editorFontSize)} />
                </SettingsRow>
                <SettingsRow label={t("settings.terminal.terminalFontSize")} name="terminalFontSize">
                    <Select style={{ width: 120 }} value={terminalFontSize} onChange={(value) => apply({ terminalFontSize: value })} options={fontSizeOptions(terminalFontSize)} />
                </SettingsRow>
                <SettingsRow label={t("settings.terminal.cursorBlink")} name="terminalCursorBlink">
                    <Switch checked={cursorBlink} onChange={(value) => apply({ terminalCursorBlink: value })} />
                </SettingsRow>
                <SettingsRow label={t("settings.terminal.webglRenderer")} hint={t("settings.terminal.webglRendererHint")} name="terminalRenderer">
                    <Switch checked={renderer === "webgl"} onChange={(value) => apply({ terminalRenderer: value ? "webgl" : "standard" })} />
                </SettingsRow>
            </SettingsSection>
        </div>
    );
}

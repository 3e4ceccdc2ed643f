import type { SettingsPageProps } from "../settingsPageRegistry";

export default function TerminalPage(_props: SettingsPageProps) {
    return null;
}

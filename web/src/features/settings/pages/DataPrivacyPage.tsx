import type { SettingsPageProps } from "../settingsPageRegistry";

export default function DataPrivacyPage(_props: SettingsPageProps) {
    return null;
}

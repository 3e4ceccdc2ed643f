import type { SettingsPageProps } from "../settingsPageRegistry";

export default function GeneralPage(_props: SettingsPageProps) {
    return null;
}

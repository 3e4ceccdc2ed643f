import type { SettingsPageProps } from "../settingsPageRegistry";

export default function GitPage(_props: SettingsPageProps) {
    return null;
}

import type { SettingsPageProps } from "../settingsPageRegistry";

export default function NetworkPage(_props: SettingsPageProps) {
    return null;
}

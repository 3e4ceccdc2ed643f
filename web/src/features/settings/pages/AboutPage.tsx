import type { SettingsPageProps } from "../settingsPageRegistry";

export default function AboutPage(_props: SettingsPageProps) {
    return null;
}

import type { SettingsPageProps } from "../settingsPageRegistry";

export default function ShortcutsPage(_props: SettingsPageProps) {
    return null;
}

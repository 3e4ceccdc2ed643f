import type { SettingsPageProps } from "../settingsPageRegistry";

export default function ArchivedSessionsPage(_props: SettingsPageProps) {
    return null;
}

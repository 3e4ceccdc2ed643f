import type { SettingsPageProps } from "../settingsPageRegistry";

export default function AgentsPage(_props: SettingsPageProps) {
    return null;
}

import type { SettingsPageProps } from "../settingsPageRegistry";

export default function NotificationsPage(_props: SettingsPageProps) {
    return null;
}

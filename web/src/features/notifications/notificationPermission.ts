// Permission to show desktop notifications: asked at most once per page; once refused, the
// refusal is remembered for the page's life and nobody is asked again.

export type PermissionAnswer = "granted" | "denied" | "default";

export interface PermissionSource {
    /** The permission as it stands, without asking. */
    current(): Promise<PermissionAnswer>;
    /** Asks the user. */
    request(): Promise<PermissionAnswer>;
}

/** The desktop host shows the notifications itself (send_session_notification) and needs no
 * permission from the page: it always answers granted. */
export const HOST_NOTIFICATION_PERMISSION: PermissionSource = {
    current: async () => "granted",
    request: async () => "granted",
};

export class NotificationPermission {
    private asked: Promise<boolean> | null = null;
    private refused = false;

    constructor(private readonly source: PermissionSource = HOST_NOTIFICATION_PERMISSION) {}

    /** Whether notifications may be shown. */
    async allowed(): Promise<boolean> {
        if (this.refused) return false;
        let current: PermissionAnswer;
        try {
            current = await this.source.current();
        } catch {
            current = "default";
        }
        if (current === "granted") return true;
        if (current === "denied") {
            this.refused = true;
            return false;
        }
        this.asked ??= this.source.request().then(
            (answer) => answer === "granted",
            () => false,
        );
        const granted = await this.asked;
        if (!granted) this.refused = true;
        return granted;
    }
}

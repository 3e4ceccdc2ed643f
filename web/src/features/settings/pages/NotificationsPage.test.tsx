// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../../../app/appStores";
import { initI18n } from "../../../i18n";
import { installBrowserStubs } from "../../../testing/browserStubs";
import { defaultSettings } from "../normalizeSettings";
import { NotificationsPageView } from "./NotificationsPage";
import type { FeishuCredentialStatus, RemoteNotificationCommands } from "./notifications/commands";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});
beforeEach(() => appStore.getState().applySettings({ remoteNotifications: defaultSettings().remoteNotifications }));
afterEach(cleanup);

const HINT = "\u2022\u2022\u2022\u2022\u2022\u2022-token";

function fakeCommands(initial: FeishuCredentialStatus) {
    let current = initial;
    const saved: FeishuCredentialStatus = { configured: true, endpointHint: HINT, signingSecretConfigured: true, secureStorageAvailable: true };
    const commands: RemoteNotificationCommands = {
        getRemoteNotificationConfig: vi.fn(async () => current),
        saveRemoteNotificationCredentials: vi.fn(async () => (current = saved)),
        clearRemoteNotificationCredentials: vi.fn(async () => (current = { ...initial, configured: false, endpointHint: null })),
        sendRemoteNotification: vi.fn(async () => ({ deliveredAt: 1 })),
    };
    return commands;
}

const unconfigured: FeishuCredentialStatus = { configured: false, endpointHint: null, signingSecretConfigured: false, secureStorageAvailable: true };

describe("NotificationsPage", () => {
    it("switching an unconfigured channel on asks for the webhook, then switches on after the save", async () => {
        const commands = fakeCommands(unconfigured);
        render(<NotificationsPageView commands={commands} />);
        await waitFor(() => expect(commands.getRemoteNotificationConfig).toHaveBeenCalledWith("feishu"));

        fireEvent.click(screen.getByTestId("notifications-remote-switch"));
        const webhook = await screen.findByTestId("feishu-webhook-input");
        expect(appStore.getState().remoteNotifications.feishu.enabled).toBe(false);
        const save = document.getElementById("feishu-dialog-save") as HTMLButtonElement;
        expect(save.disabled).toBe(true);

        fireEvent.change(webhook, { target: { value: "  https://open.feishu.cn/open-apis/bot/v2/hook/x-token  " } });
        await waitFor(() => expect(save.disabled).toBe(false));
        fireEvent.click(save);
        await waitFor(() => expect(appStore.getState().remoteNotifications.feishu.enabled).toBe(true));
        // The secret field was never touched: null keeps whatever is stored.
        expect(commands.saveRemoteNotificationCredentials).toHaveBeenCalledWith(
            "feishu",
            "https://open.feishu.cn/open-apis/bot/v2/hook/x-token",
            null,
        );
        // Only the hint is shown; the address is gone from the page.
        expect((await screen.findByTestId("notifications-remote-hint")).textContent).toBe(HINT);
        expect(document.body.innerHTML).not.toContain("hook/x-token");

        fireEvent.click(screen.getByTestId("notifications-remote-test"));
        await waitFor(() => expect(commands.sendRemoteNotification).toHaveBeenCalledTimes(1));
        const [, payload] = vi.mocked(commands.sendRemoteNotification).mock.calls[0]!;
        expect(payload.eventType).toBe("test");
        expect(payload.fields).toHaveLength(2);
    });

    it("without secure storage the dialog cannot save", async () => {
        const commands = fakeCommands({ ...unconfigured, secureStorageAvailable: false });
        render(<NotificationsPageView commands={commands} />);
        await waitFor(() => expect(commands.getRemoteNotificationConfig).toHaveBeenCalled());
        fireEvent.click(screen.getByTestId("notifications-remote-configure"));
        fireEvent.change(await screen.findByTestId("feishu-webhook-input"), {
            target: { value: "https://open.feishu.cn/open-apis/bot/v2/hook/x" },
        });
        const save = document.getElementById("feishu-dialog-save") as HTMLButtonElement;
        expect(save.disabled).toBe(true);
        fireEvent.click(save);
        expect(commands.saveRemoteNotificationCredentials).not.toHaveBeenCalled();
    });
});

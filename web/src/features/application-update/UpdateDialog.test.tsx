// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";

const UNSUPPORTED = "Installing updates is not supported on this platform";
const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock("../../bridge", () => ({ invoke: bridge.invoke }));

import { UpdateBadge } from "./UpdateBadge";
import { UpdateDialog } from "./UpdateDialog";
import { applicationUpdates } from "./windowUpdates";

beforeAll(() => {
    initI18n();
    installBrowserStubs();
});

afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
});

describe("the update badge and dialog on this platform", () => {
    it("show the refused download with the manual-download links, and retry downloads again", async () => {
        bridge.invoke.mockImplementation(async (command: string) => {
            if (command === "check_application_update") return { rid: 7, host: "github.com", alternate: null, currentVersion: "1.8.38", version: "2.0.0", body: "Fixes", rawJson: {} };
            if (command === "plugin:updater|download") throw UNSUPPORTED;
            return null;
        });
        const flow = applicationUpdates();
        await flow.check({ manual: false });
        await waitFor(() => expect(flow.state.phase).toBe("error"));

        render(
            <>
                <UpdateBadge />
                <UpdateDialog />
            </>,
        );
        const badge = document.querySelector<HTMLButtonElement>("[data-update-badge]");
        expect(badge?.getAttribute("data-update-badge")).toBe("failed");
        fireEvent.click(badge!);
        const dialog = await waitFor(() => {
            const element = document.querySelector("[data-update-dialog]");
            expect(element).not.toBeNull();
            return element!;
        });
        expect(dialog.getAttribute("data-update-error-stage")).toBe("download");
        expect(document.querySelector("[data-update-error]")?.textContent).toBe(`github.com: ${UNSUPPORTED}`);
        expect(document.querySelector('[data-update-link="mirror"]')?.getAttribute("href")).toContain("/releases/tag/v2.0.0");
        expect(document.querySelector('[data-update-link="manual"]')?.getAttribute("href")).toMatch(/\/releases$/);
        expect(screen.getByText("v2.0.0")).toBeTruthy();
        // The update is still known: the retry downloads again rather than checking.
        fireEvent.click(document.querySelector<HTMLButtonElement>('[data-action="update-primary"]')!);
        await waitFor(() => expect(bridge.invoke.mock.calls.filter((call) => call[0] === "plugin:updater|download")).toHaveLength(2));
        expect(bridge.invoke.mock.calls.filter((call) => call[0] === "check_application_update")).toHaveLength(1);
        expect(bridge.invoke).toHaveBeenCalledWith("plugin:updater|download", { rid: 7, timeout: 120_000 });
    });
});

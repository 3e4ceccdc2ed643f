import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("./index", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const { openExternalUrl, NO_DESKTOP_TO_OPEN_ADDRESSES } = await import("./opener");

describe("openExternalUrl", () => {
    beforeEach(() => invoke.mockReset());

    it("hands the address to the host and opens no tab when the host opened it", async () => {
        invoke.mockResolvedValue(null);
        const openTab = vi.fn();
        await openExternalUrl("https://example.com/", openTab);
        expect(invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://example.com/" });
        expect(openTab).not.toHaveBeenCalled();
    });

    it("opens a tab only on the host's no-desktop answer; a refusal rejects and opens nothing", async () => {
        const openTab = vi.fn();
        invoke.mockRejectedValueOnce(NO_DESKTOP_TO_OPEN_ADDRESSES);
        await openExternalUrl("https://example.com/", openTab);
        expect(openTab).toHaveBeenCalledWith("https://example.com/");

        openTab.mockClear();
        invoke.mockRejectedValueOnce("not allowed to open url file:///etc/passwd");
        await expect(openExternalUrl("file:///etc/passwd", openTab)).rejects.toBe("not allowed to open url file:///etc/passwd");
        invoke.mockRejectedValueOnce("plugin:opener|open_url is not allowed for the window \"x\"");
        await expect(openExternalUrl("https://example.com/", openTab)).rejects.toBeTruthy();
        expect(openTab).not.toHaveBeenCalled();
    });
});

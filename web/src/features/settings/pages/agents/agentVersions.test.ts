import { describe, expect, it, vi } from "vitest";
import { compareVersions, parseVersion, updateStatus, VERSION_CHECK_FRESH_MS, VersionChecks } from "./agentVersions";

describe("agent versions", () => {
    it.each([
        ["1.2.3-beta.2", "1.2.3", "updateAvailable"],
        ["1.2.10", "1.2.9", "ahead"],
        ["2.1.0 (Claude Code)", "2.1.0", "upToDate"],
        ["codex-cli 0.46.0", "0.47.0", "updateAvailable"],
        ["v1.0.0", "1.0.0", "upToDate"],
        ["1.0.0-alpha", "1.0.0-alpha.1", "updateAvailable"],
        ["1.0.0-alpha.1", "1.0.0-alpha.beta", "updateAvailable"],
        ["1.0.0-beta.11", "1.0.0-beta.2", "ahead"],
        ["1.0.0-rc.1", "1.0.0-beta", "ahead"],
        ["10.0.0", "9.99.99", "ahead"],
        ["1.2", "1.2.0", "unknown"],
        ["unknown", "1.0.0", "unknown"],
        ["1.0.0", null, "unknown"],
        ["x1.2.3", "1.2.3", "unknown"],
    ])("installed %s against latest %s: %s", (installed, latest, status) => {
        expect(updateStatus(installed, latest)).toBe(status);
    });

    it("finds the number at the start or after a blank, ( or v", () => {
        expect(parseVersion("(1.2.3)")).toEqual({ major: 1, minor: 2, patch: 3, pre: [] });
        expect(parseVersion("qodercli version 0.1.20-rc.3")?.pre).toEqual(["rc", "3"]);
        expect(compareVersions(parseVersion("1.0.0")!, parseVersion("1.0.0")!)).toBe(0);
    });
});

describe("version checks", () => {
    it("are not repeated within 30 minutes unless forced; a failure keeps the last answer", async () => {
        let now = 1_000_000;
        const check = vi.fn(async (agentId: string) => (agentId === "codex" ? "0.47.0" : "2.1.0"));
        const checks = new VersionChecks({ check, now: () => now });
        await checks.refresh(["claude", "codex"], false);
        expect(check).toHaveBeenCalledTimes(2);
        expect(checks.store.getState().codex).toMatchObject({ status: "success", latest: "0.47.0", checkedAt: now });

        now += VERSION_CHECK_FRESH_MS - 1;
        await checks.refresh(["claude", "codex"], false);
        expect(check).toHaveBeenCalledTimes(2);
        await checks.refresh(["claude", "codex"], true);
        expect(check).toHaveBeenCalledTimes(4);

        now += VERSION_CHECK_FRESH_MS;
        check.mockRejectedValueOnce("offline");
        await checks.refresh(["codex"], false);
        expect(checks.store.getState().codex).toMatchObject({ status: "error", latest: "0.47.0" });
    });

    it("skip an agent whose check is still running", async () => {
        let release: (value: string) => void = () => undefined;
        const check = vi.fn(() => new Promise<string>((resolve) => (release = resolve)));
        const checks = new VersionChecks({ check, now: () => 0 });
        const first = checks.refresh(["pi"], true);
        await checks.refresh(["pi"], true);
        expect(check).toHaveBeenCalledTimes(1);
        release("0.9.0");
        await first;
        expect(checks.store.getState().pi?.status).toBe("success");
    });
});

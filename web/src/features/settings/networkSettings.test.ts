import { describe, expect, it } from "vitest";
import { failedTestResult, parseTestResult, proxySettingsArgument, runAllTests, NETWORK_TEST_TARGETS } from "./networkSettings";

describe("the network page's calls", () => {
    it("sends the proxy settings trimmed and normalised", () => {
        expect(proxySettingsArgument({ networkProxyMode: "custom", networkCustomProxyUrl: "  http://p:1  ", networkNoProxy: " corp , ::1" })).toEqual({
            mode: "custom",
            customProxyUrl: "http://p:1",
            noProxy: "corp,::1,localhost,127.0.0.1",
        });
    });

    it("turns a failed call into a configuration failure on the resolved route", () => {
        const resolved = { mode: "custom", source: "custom", httpProxy: "http://p:1", httpsProxy: "http://p:1", noProxy: "", warning: null };
        expect(failedTestResult("github", "代理地址无效", resolved)).toMatchObject({ success: false, errorKind: "configuration", route: "proxy", error: "代理地址无效" });
        expect(failedTestResult("github", new Error("x"), null)).toMatchObject({ route: "direct", proxyUrl: null, error: "x" });
        expect(parseTestResult("github", { success: true, statusCode: 200, latencyMs: 12, route: "direct" })).toMatchObject({ target: "github", success: true, statusCode: 200 });
        expect(parseTestResult("github", "nonsense")).toBeNull();
    });

    it("tests every target in order with never more than three in flight", async () => {
        let inFlight = 0;
        let most = 0;
        const started: string[] = [];
        const pending: Array<() => void> = [];
        const done = runAllTests(NETWORK_TEST_TARGETS, (target) => {
            started.push(target);
            inFlight++;
            most = Math.max(most, inFlight);
            return new Promise<void>((resolve) =>
                pending.push(() => {
                    inFlight--;
                    resolve();
                }),
            );
        });
        while (started.length < NETWORK_TEST_TARGETS.length || pending.length > 0) {
            await Promise.resolve();
            // The second one finishes first: the next target goes to that worker.
            const finish = pending.length > 1 ? pending.splice(1, 1)[0] : pending.shift();
            finish?.();
            await new Promise((resolve) => setTimeout(resolve, 0));
        }
        await done;
        expect(most).toBe(3);
        expect(started).toEqual([...NETWORK_TEST_TARGETS]);
    });

    it("goes on after a test that fails", async () => {
        const seen: string[] = [];
        await runAllTests(["a", "b", "c", "d"], async (target) => {
            seen.push(target);
            if (target === "a") throw new Error("boom");
        });
        expect(seen).toEqual(["a", "b", "c", "d"]);
    });
});

// The Network page's calls: the proxy settings as the commands take them, the connectivity targets,
// a failed call turned into a row's result, and the test of every target with at most three at a
// time.
import { errorText } from "../../core/errorText";
import { normalizeNoProxy } from "./normalizeSettings";
import type { NetworkProxyMode } from "./settingsTypes";

export const NETWORK_TEST_TARGETS = ["googleOAuth", "github", "openai", "claude", "gemini", "glm", "qwen"] as const;
export type NetworkTestTarget = (typeof NETWORK_TEST_TARGETS)[number];

export const MAX_PARALLEL_TESTS = 3;

export interface ProxySettingsArgument {
    mode: NetworkProxyMode;
    customProxyUrl: string;
    noProxy: string;
}

export interface ResolvedNetworkProxy {
    mode: string;
    source: string;
    httpProxy: string | null;
    httpsProxy: string | null;
    noProxy: string;
    warning: string | null;
}

export interface NetworkTestResult {
    target: string;
    url: string;
    success: boolean;
    statusCode: number | null;
    latencyMs: number;
    route: "proxy" | "direct";
    proxyUrl: string | null;
    errorKind: string | null;
    error: string | null;
}

export function proxySettingsArgument(settings: { networkProxyMode: NetworkProxyMode; networkCustomProxyUrl: string; networkNoProxy: string }): ProxySettingsArgument {
    return { mode: settings.networkProxyMode, customProxyUrl: settings.networkCustomProxyUrl.trim(), noProxy: normalizeNoProxy(settings.networkNoProxy) };
}

function textOrNull(value: unknown): string | null {
    return typeof value === "string" ? value : null;
}

export function parseResolvedProxy(value: unknown): ResolvedNetworkProxy | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    if (typeof raw.mode !== "string" || typeof raw.source !== "string") return null;
    return {
        mode: raw.mode,
        source: raw.source,
        httpProxy: textOrNull(raw.httpProxy),
        httpsProxy: textOrNull(raw.httpsProxy),
        noProxy: typeof raw.noProxy === "string" ? raw.noProxy : "",
        warning: textOrNull(raw.warning),
    };
}

/** A row's result when the test call itself failed. */
export function failedTestResult(target: string, error: unknown, resolved: ResolvedNetworkProxy | null): NetworkTestResult {
    const proxy = resolved?.httpsProxy ?? resolved?.httpProxy ?? null;
    return {
        target,
        url: "",
        success: false,
        statusCode: null,
        latencyMs: 0,
        route: proxy !== null ? "proxy" : "direct",
        proxyUrl: proxy,
        errorKind: "configuration",
        error: errorText(error),
    };
}

export function parseTestResult(target: string, value: unknown): NetworkTestResult | null {
    if (value === null || typeof value !== "object") return null;
    const raw = value as Record<string, unknown>;
    if (typeof raw.success !== "boolean") return null;
    return {
        target: typeof raw.target === "string" ? raw.target : target,
        url: typeof raw.url === "string" ? raw.url : "",
        success: raw.success,
        statusCode: typeof raw.statusCode === "number" ? raw.statusCode : null,
        latencyMs: typeof raw.latencyMs === "number" ? raw.latencyMs : 0,
        route: raw.route === "proxy" ? "proxy" : "direct",
        proxyUrl: textOrNull(raw.proxyUrl),
        errorKind: textOrNull(raw.errorKind),
        error: textOrNull(raw.error),
    };
}

/** Runs `run` for every target in order with at most `limit` in flight: each worker takes the next
 * target when its test ends. */
export async function runAllTests<T>(targets: readonly T[], run: (target: T) => Promise<void>, limit = MAX_PARALLEL_TESTS): Promise<void> {
    let next = 0;
    const worker = async () => {
        while (next < targets.length) {
            const target = targets[next++]!;
            await run(target).catch(() => undefined);
        }
    };
    await Promise.all(Array.from({ length: Math.min(limit, targets.length) }, worker));
}

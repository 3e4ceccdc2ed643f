// Network settings: the proxy mode, the custom proxy address and the bypass list, the effective
// proxy they resolve to, and connectivity tests of the services Mivora and the agents reach.
import { Button, Input, Radio, Tag } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../../app/appStores";
import {
    NETWORK_TEST_TARGETS,
    failedTestResult,
    parseResolvedProxy,
    parseTestResult,
    proxySettingsArgument,
    runAllTests,
    type NetworkTestResult,
    type NetworkTestTarget,
    type ResolvedNetworkProxy,
} from "../networkSettings";
import { settingsPageCommands } from "../pageCommands";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { applySettings } from "./pageStore";
import { SettingsRow, SettingsSection } from "./settingsRows";

type Results = Partial<Record<NetworkTestTarget, NetworkTestResult>>;

function ResultText({ result }: { result: NetworkTestResult }) {
    const { t } = useTranslation();
    const details = [result.statusCode !== null ? `HTTP ${result.statusCode}` : null, `${result.latencyMs} ms`, t(`settings.network.routes.${result.route}`)]
        .filter((part) => part !== null)
        .join(" · ");
    return (
        <span className="mivora-network-result" data-network-result={result.success ? "reachable" : "unreachable"}>
            <Tag color={result.success ? "success" : "error"}>{t(result.success ? "settings.network.reachable" : "settings.network.unreachable")}</Tag>
            <span className="mivora-settings-row-hint">{details}</span>
            {!result.success && result.error !== null && <span className="mivora-settings-error"> {result.error}</span>}
        </span>
    );
}

export default function NetworkPage(_props: SettingsPageProps) {
    const { t } = useTranslation();
    const mode = useAppStore((state) => state.networkProxyMode);
    const customProxyUrl = useAppStore((state) => state.networkCustomProxyUrl);
    const noProxy = useAppStore((state) => state.networkNoProxy);
    const proxy = useMemo(
        () => proxySettingsArgument({ networkProxyMode: mode, networkCustomProxyUrl: customProxyUrl, networkNoProxy: noProxy }),
        [mode, customProxyUrl, noProxy],
    );
    const [resolved, setResolved] = useState<ResolvedNetworkProxy | null>(null);
    const [results, setResults] = useState<Results>({});
    const [running, setRunning] = useState<ReadonlySet<NetworkTestTarget>>(new Set());
    const mounted = useRef(true);
    useEffect(
        () => () => {
            mounted.current = false;
        },
        [],
    );

    // Every change of the proxy settings shows what they resolve to; only the latest answer counts.
    const key = JSON.stringify(proxy);
    useEffect(() => {
        let current = true;
        setResolved(null);
        settingsPageCommands.resolveNetworkProxySettings(proxy).then(
            (answer) => {
                if (current) setResolved(parseResolvedProxy(answer));
            },
            () => undefined,
        );
        return () => {
            current = false;
        };
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [key]);

    const test = async (target: NetworkTestTarget) => {
        setRunning((previous) => new Set(previous).add(target));
        let result: NetworkTestResult;
        try {
            result = parseTestResult(target, await settingsPageCommands.testNetworkProxy(target, proxy)) ?? failedTestResult(target, "invalid answer", resolved);
        } catch (error) {
            result = failedTestResult(target, error, resolved);
        }
        if (!mounted.current) return;
        setResults((previous) => ({ ...previous, [target]: result }));
        setRunning((previous) => {
            const next = new Set(previous);
            next.delete(target);
            return next;
        });
    };

    const addressMissing = mode === "custom" && customProxyUrl.trim() === "";
    return (
        <div data-settings-page-body="network">
            <SettingsSection title={t("settings.network.proxy")} name="proxy">
                <SettingsRow label={t("settings.network.mode")} name="networkProxyMode">
                    <Radio.Group
                        optionType="button"
                        value={mode}
                        onChange={(event) => applySettings({ networkProxyMode: event.target.value })}
                        options={(["disabled", "system", "custom"] as const).map((value) => ({ value, label: t(`settings.network.modes.${value}`) }))}
                    />
                </SettingsRow>
                {mode === "custom" && (
                    <SettingsRow label={t("settings.network.customProxyUrl")} name="networkCustomProxyUrl">
                        <Input
                            style={{ width: 300 }}
                            name="networkCustomProxyUrl"
                            placeholder="http://127.0.0.1:7897"
                            value={customProxyUrl}
                            onChange={(event) => applySettings({ networkCustomProxyUrl: event.target.value })}
                            onBlur={() => applySettings({ networkCustomProxyUrl: customProxyUrl.trim() })}
                        />
                    </SettingsRow>
                )}
                <SettingsRow label={t("settings.network.noProxy")} hint={t("settings.network.noProxyHint")} name="networkNoProxy">
                    <Input
                        style={{ width: 300 }}
                        name="networkNoProxy"
                        placeholder="localhost,127.0.0.1,::1"
                        value={noProxy}
                        onChange={(event) => applySettings({ networkNoProxy: event.target.value })}
                    />
                </SettingsRow>
                {resolved !== null && (
                    <div className="mivora-network-resolved" data-network-resolved={resolved.source}>
                        <div className="mivora-settings-row-hint">
                            {t("settings.network.effectiveHttp")}: {resolved.httpProxy ?? t("settings.network.direct")}
                        </div>
                        <div className="mivora-settings-row-hint">
                            {t("settings.network.effectiveHttps")}: {resolved.httpsProxy ?? t("settings.network.direct")}
                        </div>
                    </div>
                )}
            </SettingsSection>
            <SettingsSection title={t("settings.network.connectivity")} name="connectivity">
                <div className="mivora-settings-row">
                    <span className="mivora-settings-row-hint">{t("settings.network.connectivityHint")}</span>
                    <Button
                        data-action="test-all"
                        disabled={running.size > 0 || addressMissing}
                        onClick={() => void runAllTests(NETWORK_TEST_TARGETS, test)}
                    >
                        {t("settings.network.testAll")}
                    </Button>
                </div>
                {NETWORK_TEST_TARGETS.map((target) => {
                    const result = results[target];
                    return (
                        <SettingsRow key={target} label={t(`settings.network.targets.${target}`)} hint={result && <ResultText result={result} />} name={`target-${target}`}>
                            <Button size="small" data-network-test={target} loading={running.has(target)} onClick={() => void test(target)}>
                                {t("settings.network.test")}
                            </Button>
                        </SettingsRow>
                    );
                })}
            </SettingsSection>
        </div>
    );
}

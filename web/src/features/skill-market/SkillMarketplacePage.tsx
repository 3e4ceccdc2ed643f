// The view of the "skill-market" tab: featured skills by purpose, the popular leaderboard and a
// search of the catalogue; a skill's detail with its rendered instructions, its resource files and
// the command that installs it with the directory service's own tool. The page installs nothing.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { Alert, Button, Empty, Input, Skeleton, Spin } from "antd";
import { AppstoreOutlined, ArrowLeftOutlined, CopyOutlined, ReloadOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { MarkdownPreview } from "../../components/markdown-preview/MarkdownPreview";
import { openExternalUrl } from "../../bridge/opener";
import { errorText } from "../../core/errorText";
import { showToast } from "../../toast/showToast";
import {
    CATEGORY_ORDER,
    compactCount,
    installCommand,
    MAX_QUERY_CHARACTERS,
    ownerAvatarUrl,
    REQUEST_TIMEOUT_ERROR,
    repositoryPageUrl,
    SEARCH_DEBOUNCE_MS,
    servicePageUrl,
    skillKey,
    withoutFrontMatter,
    type CategoryFilter,
    type MarketSkill,
} from "./marketModel";
import { currentLayout, isSearching, skillMarketStore, type SkillMarketStore } from "./skillMarketStore";
import "./skillMarketplace.css";

const COPIED_MS = 2_000;

export interface SkillMarketplacePageProps {
    /** The tab is the window's active tab and the settings page is not in front. */
    isActive: boolean;
    /** The window's state; tests pass their own. */
    market?: SkillMarketStore;
}

export default function SkillMarketplacePage({ isActive, market = skillMarketStore() }: SkillMarketplacePageProps) {
    const { t } = useTranslation();
    const state = useStore(market.store);
    const listRef = useRef<HTMLDivElement | null>(null);
    const searching = isSearching(state);
    const layout = useMemo(() => currentLayout(state), [state]);

    // One search 400 ms after the page becomes active or the query last changed.
    useEffect(() => {
        if (!isActive) return;
        const timer = setTimeout(() => void market.search(), SEARCH_DEBOUNCE_MS);
        return () => clearTimeout(timer);
    }, [isActive, state.query, market]);

    // Descriptions of the skills shown, whenever the shown page changes.
    const shownSkills = useMemo(() => layout.sections.flatMap((section) => section.skills), [layout]);
    const shownKeys = shownSkills.map(skillKey).join("\n");
    useEffect(() => {
        if (!isActive || state.selected !== null || shownSkills.length === 0) return;
        void market.loadSummaries(shownSkills);
        // Keyed by the skills shown, not by each description that arrives.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [isActive, state.selected === null, shownKeys, market]);

    // Back from a detail: the list where it was.
    useLayoutEffect(() => {
        if (state.selected === null && listRef.current !== null) listRef.current.scrollTop = state.listScrollTop;
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [state.selected === null, state.page, state.category, state.viewMode]);

    const open = (skill: MarketSkill) => {
        market.saveListScroll(listRef.current?.scrollTop ?? 0);
        void market.selectSkill(skill);
    };

    const refreshDisabled = state.loading && !state.loadingSlow;
    return (
        <div className="mivora-skill-market" data-skill-market="">
            <header className="mivora-skill-market-header">
                <div>
                    <h2>{t("settings.skillMarket.title")}</h2>
                    <p>{t("settings.skillMarket.description")}</p>
                </div>
                {state.selected === null && (
                    <Button icon={<ReloadOutlined />} disabled={refreshDisabled} data-market-refresh="" onClick={() => void market.search(true)}>
                        {t("settings.skillMarket.refresh")}
                    </Button>
                )}
            </header>
            {state.selected === null ? (
                <div className="mivora-skill-market-list" ref={listRef}>
                    {searching ? (
                        <p className="mivora-skill-market-hint">{t("settings.skillMarket.remoteSearchHint")}</p>
                    ) : (
                        <CategoryBar market={market} category={state.category} viewMode={state.viewMode} counts={layout.counts} />
                    )}
                    <Input.Search
                        allowClear
                        maxLength={MAX_QUERY_CHARACTERS}
                        value={state.query}
                        placeholder={t("settings.skillMarket.searchPlaceholder")}
                        onChange={(event) => market.setQuery(event.target.value)}
                        onSearch={(value) => {
                            if (value !== state.query) market.setQuery(value);
                        }}
                        data-market-search=""
                    />
                    {state.loadingSlow && (
                        <Alert
                            type="info"
                            showIcon
                            data-market-slow=""
                            title={t("settings.skillMarket.loadingSlow")}
                            action={<Button size="small" onClick={() => void market.search(true)}>{t("settings.skillMarket.retry")}</Button>}
                        />
                    )}
                    {state.error !== null ? (
                        <Alert
                            type="error"
                            showIcon
                            data-market-error=""
                            title={t("settings.skillMarket.loadFailed")}
                            description={state.error === REQUEST_TIMEOUT_ERROR ? t("settings.skillMarket.timeout") : state.error}
                            action={<Button size="small" onClick={() => void market.search(true)}>{t("settings.skillMarket.retry")}</Button>}
                        />
                    ) : state.results === null ? (
                        <ListSkeleton overview={!searching && state.category === "all" && state.viewMode === "featured"} />
                    ) : (
                        <>
                            {!layout.overview && <Pagination market={market} page={layout.page} disabled={state.loading || state.loadingMore} />}
                            {layout.sections.length === 0 ? (
                                <Empty data-market-empty="" description={t("settings.skillMarket.empty")} />
                            ) : (
                                layout.sections.map((section) => (
                                    <section key={section.category} className="mivora-skill-market-section" data-market-section={section.category}>
                                        <h3>{sectionTitle(t, searching, layout.overview, section.category)}</h3>
                                        <div className="mivora-skill-market-cards">
                                            {section.skills.map((skill) => (
                                                <SkillCard key={skillKey(skill)} skill={skill} waiting={state.summaryLoadingKeys.has(skillKey(skill))} onOpen={() => open(skill)} />
                                            ))}
                                        </div>
                                        {layout.overview && section.category !== "all" && (
                                            <Button type="link" data-market-browse-category={section.category} onClick={() => market.setCategory(section.category)}>
                                                {t("settings.skillMarket.browseCategory")}
                                            </Button>
                                        )}
                                    </section>
                                ))
                            )}
                            {state.loadMoreError !== null && (
                                <Alert
                                    type="warning"
                                    showIcon
                                    data-market-load-more-error=""
                                    title={t("settings.skillMarket.loadMoreFailed")}
                                    description={state.loadMoreError}
                                    action={<Button size="small" onClick={() => void market.nextPage()}>{t("settings.skillMarket.retry")}</Button>}
                                />
                            )}
                            {searching && state.results.limited && <p className="mivora-skill-market-hint">{t("settings.skillMarket.limited")}</p>}
                            {!layout.overview && <Pagination market={market} page={layout.page} disabled={state.loading || state.loadingMore} />}
                        </>
                    )}
                </div>
            ) : (
                <SkillDetailView market={market} />
            )}
        </div>
    );
}

type Translate = ReturnType<typeof useTranslation>["t"];

function sectionTitle(t: Translate, searching: boolean, overview: boolean, category: CategoryFilter): string {
    if (searching) return t("settings.skillMarket.searchResults");
    if (category === "all") return t("settings.skillMarket.leaderboard");
    const name = t(`settings.skillMarket.categories.${category}`);
    return overview ? name : t("settings.skillMarket.popularCategory", { category: name });
}

function CategoryBar({ market, category, viewMode, counts }: { market: SkillMarketStore; category: CategoryFilter; viewMode: string; counts: Record<CategoryFilter, number> }) {
    const { t } = useTranslation();
    const chosen = (selected: boolean) => (selected ? "primary" : "default");
    return (
        <div className="mivora-skill-market-categories" role="toolbar">
            <Button type={chosen(category === "all" && viewMode === "featured")} data-market-view="featured" onClick={() => market.setViewMode("featured")}>
                {t("settings.skillMarket.featured")}
            </Button>
            <Button type={chosen(category === "all" && viewMode === "leaderboard")} data-market-view="leaderboard" onClick={() => market.setViewMode("leaderboard")}>
                {t("settings.skillMarket.leaderboard")}
            </Button>
            {CATEGORY_ORDER.map((c) => (
                <Button key={c} type={chosen(category === c)} data-market-category={c} onClick={() => market.setCategory(c)}>
                    {t(`settings.skillMarket.categories.${c}`)} <span className="mivora-skill-market-count">{counts[c]}</span>
                </Button>
            ))}
        </div>
    );
}

function Pagination({ market, page, disabled }: { market: SkillMarketStore; page: number; disabled: boolean }) {
    const { t } = useTranslation();
    return (
        <div className="mivora-skill-market-pages" data-market-pages="">
            <Button size="small" disabled={page <= 1} data-market-previous="" onClick={() => market.previousPage()}>
                {t("settings.skillMarket.previous")}
            </Button>
            <span data-market-page={page}>{t("settings.skillMarket.page", { page })}</span>
            <Button size="small" disabled={disabled} data-market-next="" onClick={() => void market.nextPage()}>
                {t("settings.skillMarket.next")}
            </Button>
        </div>
    );
}

function ListSkeleton({ overview }: { overview: boolean }) {
    const sections = overview ? [6, 6] : [12];
    return (
        <div data-market-skeleton="">
            {sections.map((count, index) => (
                <div key={index} className="mivora-skill-market-cards">
                    {Array.from({ length: count }, (_, card) => (
                        <div key={card} className="mivora-skill-market-card">
                            <Skeleton active avatar paragraph={{ rows: 2 }} />
                        </div>
                    ))}
                </div>
            ))}
        </div>
    );
}

function SkillAvatar({ repository }: { repository: string }) {
    const [failed, setFailed] = useState(false);
    const url = ownerAvatarUrl(repository);
    if (url === null || failed) return <AppstoreOutlined className="mivora-skill-market-avatar" />;
    return <img className="mivora-skill-market-avatar" src={url} alt="" width={32} height={32} onError={() => setFailed(true)} />;
}

function SkillCard({ skill, waiting, onOpen }: { skill: MarketSkill; waiting: boolean; onOpen(): void }) {
    const { t, i18n } = useTranslation();
    let description: ReactNode = skill.description;
    if (skill.description === "") {
        description = waiting ? (
            <span className="mivora-skill-market-placeholder" data-market-description-loading="">
                {t("settings.skillMarket.descriptionLoading")}
            </span>
        ) : (
            t("settings.skillMarket.fromRepository", { repository: skill.repository })
        );
    }
    return (
        <div
            className="mivora-skill-market-card"
            role="button"
            tabIndex={0}
            data-market-skill={skillKey(skill)}
            onClick={onOpen}
            onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                    event.preventDefault();
                    onOpen();
                }
            }}
        >
            <div className="mivora-skill-market-card-head">
                <SkillAvatar repository={skill.repository} />
                <strong>{skill.name}</strong>
            </div>
            <p className="mivora-skill-market-card-text" data-market-description="">
                {description}
            </p>
            <div className="mivora-skill-market-card-foot">
                <span className="mivora-skill-market-source">
                    {skill.repository}
                    {skill.installs !== null && ` · ${t("settings.skillMarket.installs", { value: compactCount(skill.installs, i18n.language) })}`}
                </span>
                <Button
                    size="small"
                    onClick={(event) => {
                        event.stopPropagation();
                        onOpen();
                    }}
                >
                    {t("settings.skillMarket.preview")}
                </Button>
            </div>
        </div>
    );
}

function reportFailure(t: Translate, error: unknown) {
    showToast.error(t("settings.skills.operationFailed", { error: errorText(error) }));
}

function ExternalLink({ url, label, kind }: { url: string; label: string; kind: string }) {
    const { t } = useTranslation();
    return (
        <a
            href={url}
            data-market-link={kind}
            onClick={(event) => {
                event.preventDefault();
                openExternalUrl(url).catch((error: unknown) => reportFailure(t, error));
            }}
        >
            {label}
        </a>
    );
}

const DETAIL_ERRORS: Record<string, { type: "warning" | "error" | "info"; title: string; hint: string }> = {
    marketplace_skill_not_found: { type: "warning", title: "settings.skillMarket.notFound", hint: "settings.skillMarket.unavailableHint" },
    marketplace_skill_ambiguous: { type: "error", title: "settings.skillMarket.ambiguous", hint: "settings.skillMarket.ambiguousHint" },
    marketplace_preview_unavailable: { type: "info", title: "settings.skillMarket.previewUnavailable", hint: "settings.skillMarket.previewUnavailableHint" },
};

function SkillDetailView({ market }: { market: SkillMarketStore }) {
    const { t } = useTranslation();
    const selected = useStore(market.store, (state) => state.selected)!;
    const detail = useStore(market.store, (state) => state.detail);
    const loading = useStore(market.store, (state) => state.detailLoading);
    const error = useStore(market.store, (state) => state.detailError);
    const [copied, setCopied] = useState(false);
    useEffect(() => {
        if (!copied) return;
        const timer = setTimeout(() => setCopied(false), COPIED_MS);
        return () => clearTimeout(timer);
    }, [copied]);

    const command = installCommand(selected);
    const refresh = (
        <Button size="small" icon={<ReloadOutlined />} data-market-detail-refresh="" onClick={() => void market.selectSkill(selected, true)}>
            {t("settings.skillMarket.refresh")}
        </Button>
    );
    let main: ReactNode;
    if (loading) {
        main = <Spin data-market-detail-loading="" />;
    } else if (error !== null) {
        const special = DETAIL_ERRORS[error];
        main =
            special !== undefined ? (
                <Alert type={special.type} showIcon data-market-detail-error={error} title={t(special.title)} description={t(special.hint)} action={refresh} />
            ) : (
                <Alert type="error" showIcon data-market-detail-error="other" title={t("settings.skillMarket.detailFailed")} description={error} action={refresh} />
            );
    } else if (detail !== null) {
        main = (
            <>
                {detail.previewOnly && (
                    <Alert type="warning" showIcon data-market-unverified="" title={t("settings.skillMarket.unverified")} action={refresh} />
                )}
                {detail.skill.description !== "" && <p className="mivora-skill-market-detail-description">{detail.skill.description}</p>}
                <div data-market-instructions="">
                    <MarkdownPreview
                        content={withoutFrontMatter(detail.content)}
                        emptyText={t("settings.skills.editor.emptyBody")}
                        enableImagePreview={false}
                        onOpenExternalLink={(url) => void openExternalUrl(url).catch((failure: unknown) => reportFailure(t, failure))}
                    />
                </div>
            </>
        );
    }
    const repositoryUrl = repositoryPageUrl(selected.repository);
    return (
        <div className="mivora-skill-market-detail" data-market-detail={skillKey(selected)}>
            <div className="mivora-skill-market-detail-head">
                <Button type="link" icon={<ArrowLeftOutlined />} data-market-back="" onClick={() => void market.selectSkill(null)}>
                    {t("settings.skillMarket.back")}
                </Button>
                <h3 data-market-detail-name="">{detail?.skill.name ?? selected.name}</h3>
                <span className="mivora-skill-market-source">{selected.repository}</span>
            </div>
            <div className="mivora-skill-market-detail-body">
                <div className="mivora-skill-market-detail-main">{main}</div>
                <aside className="mivora-skill-market-detail-side">
                    <h4>{t("settings.skillMarket.installTitle")}</h4>
                    <p>{t("settings.skillMarket.installHint")}</p>
                    {command !== null ? (
                        <div className="mivora-skill-market-command">
                            <pre>
                                <code data-market-install-command="">{command}</code>
                            </pre>
                            <Button
                                size="small"
                                icon={<CopyOutlined />}
                                data-market-copy=""
                                onClick={() => {
                                    navigator.clipboard.writeText(command).then(
                                        () => setCopied(true),
                                        (failure: unknown) => reportFailure(t, failure),
                                    );
                                }}
                            >
                                {copied ? t("settings.skillMarket.copied") : t("settings.skillMarket.copyCommand")}
                            </Button>
                        </div>
                    ) : (
                        <p data-market-install-command-unavailable="">{t("settings.skillMarket.commandUnavailable")}</p>
                    )}
                    <p className="mivora-skill-market-hint">{t("settings.skillMarket.commandHint")}</p>
                    <div className="mivora-skill-market-links">
                        <ExternalLink url={servicePageUrl(selected)} label={t("settings.skillMarket.viewOnService")} kind="service" />
                        {detail !== null ? (
                            <ExternalLink url={detail.sourceUrl} label={t("settings.skillMarket.viewSource")} kind="source" />
                        ) : (
                            repositoryUrl !== null && <ExternalLink url={repositoryUrl} label={t("settings.skillMarket.viewRepository")} kind="repository" />
                        )}
                    </div>
                    {detail !== null && !detail.previewOnly && (
                        <details className="mivora-skill-market-files" data-market-files="">
                            <summary>
                                {t("settings.skillMarket.resourceFiles")} ({detail.fileCount})
                            </summary>
                            <ul>
                                {detail.files.map((file) => (
                                    <li key={file}>
                                        <code>{file}</code>
                                    </li>
                                ))}
                            </ul>
                        </details>
                    )}
                </aside>
            </div>
        </div>
    );
}

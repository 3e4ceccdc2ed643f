// The Skills page: every agent's skill folders in one list (filters with counts, ten per page), a
// detail dialog with the editor and the management of each location, and the add dialog. Works on
// the window's project (workspace scope) and on the user's folders.
import { Button, Input, Pagination, Select, Tag } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../../app/appStores";
import { errorText } from "../../../core/errorText";
import { showToast } from "../../../toast/showToast";
import type { SettingsPageProps } from "../settingsPageRegistry";
import { AddSkillDialog } from "./skills/AddSkillDialog";
import { agentName } from "./skills/agentNames";
import { skillCommands, type SkillCommands } from "./skills/commands";
import { openSkillMarketplace } from "./skills/marketplaceLink";
import { SkillDetailDialog } from "./skills/SkillDetailDialog";
import {
    AGENT_KINDS,
    DEFAULT_FILTERS,
    filterSkills,
    groupSkills,
    isLinkLocation,
    pageOf,
    scopeCounts,
    type SkillCatalog,
    type SkillFilters,
    type SkillGroup,
    type SkillInfo,
} from "./skills/skillsModel";
import "./skills/skillsPage.css";

export default function SkillsPage(_props: SettingsPageProps) {
    const projectPath = useAppStore((state) => state.currentProjectPath);
    return <SkillsPageView commands={skillCommands} projectPath={projectPath} onOpenMarketplace={() => openSkillMarketplace()} />;
}

export interface SkillsPageViewProps {
    commands: SkillCommands;
    projectPath: string | null;
    onOpenMarketplace?: () => void;
}

export function SkillsPageView({ commands, projectPath, onOpenMarketplace }: SkillsPageViewProps) {
    const { t } = useTranslation();
    const [catalog, setCatalog] = useState<SkillCatalog | null>(null);
    const [loading, setLoading] = useState(false);
    const [filters, setFilters] = useState<SkillFilters>(DEFAULT_FILTERS);
    const [page, setPage] = useState(1);
    /** The location the detail dialog shows (its id), when open. */
    const [openSkill, setOpenSkill] = useState<SkillInfo | null>(null);
    const [adding, setAdding] = useState(false);
    const round = useRef(0);

    const reload = useCallback(async (): Promise<SkillCatalog | null> => {
        const mine = ++round.current;
        setLoading(true);
        try {
            const loaded = await commands.listSkills(projectPath);
            if (mine === round.current) setCatalog(loaded);
            return loaded;
        } catch (error) {
            if (mine === round.current) showToast.error(t("settings.skills.loadFailed", { error: errorText(error) }));
            return null;
        } finally {
            if (mine === round.current) setLoading(false);
        }
    }, [commands, projectPath, t]);

    // Opening the page and every change of project start from fresh filters.
    useEffect(() => {
        setFilters(DEFAULT_FILTERS);
        setPage(1);
        void reload();
    }, [reload]);

    const changeFilters = (next: Partial<SkillFilters>) => {
        setFilters((current) => ({ ...current, ...next }));
        setPage(1);
    };

    const groups = useMemo(() => groupSkills(catalog?.skills ?? []), [catalog]);
    const visible = useMemo(() => filterSkills(groups, filters), [groups, filters]);
    const counts = useMemo(() => scopeCounts(groups, filters), [groups, filters]);
    const shown = pageOf(visible, page);

    const installed = async (skills: SkillInfo[]) => {
        setAdding(false);
        setFilters(DEFAULT_FILTERS);
        setPage(1);
        await reload();
        const first = skills[0];
        if (first) {
            showToast.success(t("settings.skills.installSuccess", { name: first.name }));
            setOpenSkill(first);
        }
    };

    return (
        <div data-settings-page-body="skills" className="skills-page">
            <header className="skills-page__header">
                <div>
                    <h3>{t("settings.skills.title")}</h3>
                    <p className="skills-page__subtitle">{t("settings.skills.subtitle")}</p>
                </div>
                <div className="skills-page__actions">
                    {onOpenMarketplace && (
                        <Button data-skills-marketplace onClick={onOpenMarketplace}>
                            {t("settings.skills.marketplace")}
                        </Button>
                    )}
                    <Button data-skills-refresh loading={loading} onClick={() => void reload()}>
                        {t("settings.skills.refresh")}
                    </Button>
                    <Button data-skills-add type="primary" onClick={() => setAdding(true)}>
                        {t("settings.skills.add")}
                    </Button>
                </div>
            </header>
            <div className="skills-page__filters">
                <Select
                    data-skills-filter="agent"
                    aria-label={t("settings.skills.filters.agent")}
                    style={{ width: 170 }}
                    value={filters.agent}
                    onChange={(agent) => changeFilters({ agent })}
                    options={[{ value: "all", label: t("settings.skills.filters.all") }, ...AGENT_KINDS.map((agent) => ({ value: agent, label: agentName(agent) }))]}
                />
                <Select
                    data-skills-filter="scope"
                    aria-label={t("settings.skills.filters.scope")}
                    style={{ width: 170 }}
                    value={filters.scope}
                    onChange={(scope) => changeFilters({ scope })}
                    options={[
                        { value: "all", label: t("settings.skills.filters.allWithCount", { count: counts.all }) },
                        { value: "workspace", label: t("settings.skills.filters.workspaceWithCount", { count: counts.workspace }), disabled: projectPath === null },
                        { value: "user", label: t("settings.skills.filters.userWithCount", { count: counts.user }) },
                    ]}
                />
                <Select
                    data-skills-filter="state"
                    aria-label={t("settings.skills.filters.state")}
                    style={{ width: 130 }}
                    value={filters.state}
                    onChange={(state) => changeFilters({ state })}
                    options={[
                        { value: "all", label: t("settings.skills.filters.all") },
                        { value: "enabled", label: t("settings.skills.filters.enabled") },
                        { value: "disabled", label: t("settings.skills.filters.disabled") },
                    ]}
                />
                <Input
                    data-skills-search
                    allowClear
                    style={{ flex: 1, minWidth: 180 }}
                    placeholder={t("settings.skills.filters.search")}
                    value={filters.search}
                    onChange={(event) => changeFilters({ search: event.target.value })}
                />
            </div>
            {shown.length === 0 ? (
                <div className="skills-page__empty" data-skills-empty>
                    {t("settings.skills.empty")}
                </div>
            ) : (
                <ul className="skills-page__list">
                    {shown.map((group) => (
                        <SkillRow key={group.key} group={group} onOpen={() => setOpenSkill(group.locations[0]!)} />
                    ))}
                </ul>
            )}
            {visible.length > 10 && (
                <Pagination
                    className="skills-page__pagination"
                    current={page}
                    pageSize={10}
                    total={visible.length}
                    showSizeChanger={false}
                    onChange={setPage}
                />
            )}
            {openSkill && catalog && (
                <SkillDetailDialog
                    key={openSkill.id + String(openSkill.enabled)}
                    commands={commands}
                    projectPath={projectPath}
                    location={openSkill}
                    catalog={catalog}
                    onCatalogChanged={reload}
                    onFollow={setOpenSkill}
                    onClose={() => setOpenSkill(null)}
                />
            )}
            {adding && (
                <AddSkillDialog
                    commands={commands}
                    projectPath={projectPath}
                    roots={catalog?.roots ?? []}
                    onInstalled={(skills) => void installed(skills)}
                    onCancel={() => setAdding(false)}
                />
            )}
        </div>
    );
}

function SkillRow({ group, onOpen }: { group: SkillGroup; onOpen: () => void }) {
    const { t } = useTranslation();
    const first = group.locations[0]!;
    const conflict = group.locations.find((location) => location.conflictStatus !== "none");
    return (
        <li className="skills-page__row" data-skill-row={first.id}>
            <button type="button" className="skills-page__row-button" onClick={onOpen}>
                <span className="skills-page__row-title">
                    <strong data-skill-name>{group.name}</strong>
                    {group.locations.length > 1 && <Tag>{t("settings.skills.row.locations", { count: group.locations.length })}</Tag>}
                    {conflict && <ConflictTag location={conflict} />}
                </span>
                <span className="skills-page__row-description">{group.description}</span>
                <span className="skills-page__row-locations">
                    {group.locations.map((location) => (
                        <span key={location.id + String(location.enabled)} className="skills-page__location" data-skill-location={location.id}>
                            <Tag color={location.enabled ? "green" : "default"}>{agentName(location.agent)}</Tag>
                            <span>{t(`settings.scope.${location.scope}`)}</span>
                            <span>·</span>
                            <span>{isLinkLocation(location) ? t("settings.skills.row.linked") : t("settings.skills.row.direct")}</span>
                            <span>·</span>
                            <span data-skill-state={location.enabled ? "enabled" : "disabled"}>
                                {location.enabled ? t("settings.skills.row.enabled") : t("settings.skills.row.disabled")}
                            </span>
                        </span>
                    ))}
                </span>
            </button>
        </li>
    );
}

function ConflictTag({ location }: { location: SkillInfo }) {
    const { t } = useTranslation();
    const title = location.conflictingPaths.join("\n");
    if (location.conflictStatus === "identical-copy") return <Tag title={title}>{t("settings.skills.conflicts.identicalCopy")}</Tag>;
    if (location.conflictStatus === "diverged-copy") return <Tag color="orange" title={title}>{t("settings.skills.conflicts.divergedCopy")}</Tag>;
    return (
        <Tag color="red" title={title}>
            {t("settings.skills.conflicts.runtimeConflict", { agents: location.conflictAgents.map(agentName).join(", ") })}
        </Tag>
    );
}

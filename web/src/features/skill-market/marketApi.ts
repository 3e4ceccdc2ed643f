// The skill marketplace commands of the back end.
import { invoke } from "../../bridge";
import type { MarketDetail, MarketSearch, MarketSkill, MarketSummary } from "./marketModel";

export const marketApi = {
    search: (query: string, page: number) => invoke<MarketSearch>("search_skill_marketplace", { query, page }),
    summaries: (skills: MarketSkill[]) => invoke<MarketSummary[]>("get_marketplace_skill_summaries", { skills }),
    detail: (skill: MarketSkill, refresh: boolean) => invoke<MarketDetail>("get_marketplace_skill_detail", { skill, refresh }),
};

export type MarketApi = typeof marketApi;

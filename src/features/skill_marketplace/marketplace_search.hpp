#pragma once
// Marketplace search, listing and skill summaries: the records exchanged with the page, the
// marketplace service's answer, the description of a skill page and the summary cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "features/skill_marketplace/marketplace_cache.hpp"
#include "features/skill_marketplace/marketplace_guard.hpp"

namespace mivora {

struct MarketSearch {
    std::vector<MarketSkill> skills;
    bool limited = false;
    std::optional<std::uint32_t> next_page;
};

struct MarketSummary {
    std::string repository;
    std::string slug;
    std::string description;
};

struct CommunitySkill {
    std::string id;
    std::string skill_id;
    std::string source;
    std::string name;
    std::uint64_t installs = 0;
    std::string description;
};

struct CommunityResults {
    std::vector<CommunitySkill> skills;
    bool has_more = false;
};

inline constexpr std::size_t kMarketBodyLimit = 2 * 1024 * 1024;

// The skill a service entry names, or none when its id and source disagree or it fails the checks.
std::optional<MarketSkill> derive_market_skill(const CommunitySkill& entry);

// The content of a page's first "description" or "og:description" meta tag, decoded, trimmed and
// cut to 500 characters; none when the page has none (or that tag has no content attribute).
// `text` must be valid UTF-8 (checked once by the caller).
std::optional<std::string> extract_page_description(std::string_view text);
std::string decode_html_entities(std::string_view value);

// The process-wide summary cache (repository "/" slug → description).
MarketplaceCache<std::string>& skill_summary_cache();

Result<MarketSearch> search_skill_marketplace(const MarketplaceClient& client, std::string_view query,
                                              std::optional<std::uint32_t> page);
Result<std::vector<MarketSummary>> get_marketplace_skill_summaries(const MarketplaceClient& client,
                                                                   const std::vector<MarketSkill>& skills);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::MarketSkill> {
    static constexpr std::string_view name = "MarketSkill";
    static constexpr auto fields = std::make_tuple(
        field("repository", &MarketSkill::repository), field("slug", &MarketSkill::slug),
        field("name", &MarketSkill::name), field("description", &MarketSkill::description),
        field("installs", &MarketSkill::installs));
};

template <>
struct mivora::JsonRecord<mivora::MarketSearch> {
    static constexpr std::string_view name = "MarketSearch";
    static constexpr auto fields = std::make_tuple(field("skills", &MarketSearch::skills),
                                                   field("limited", &MarketSearch::limited),
                                                   field("nextPage", &MarketSearch::next_page));
};

template <>
struct mivora::JsonRecord<mivora::MarketSummary> {
    static constexpr std::string_view name = "MarketSummary";
    static constexpr auto fields = std::make_tuple(field("repository", &MarketSummary::repository),
                                                   field("slug", &MarketSummary::slug),
                                                   field("description", &MarketSummary::description));
};

template <>
struct mivora::JsonRecord<mivora::CommunitySkill> {
    static constexpr std::string_view name = "CommunitySkill";
    static constexpr auto fields = std::make_tuple(
        field("id", &CommunitySkill::id, kDefaulted), field("skillId", &CommunitySkill::skill_id, kDefaulted),
        field("source", &CommunitySkill::source), field("name", &CommunitySkill::name),
        field("installs", &CommunitySkill::installs), field("description", &CommunitySkill::description, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::CommunityResults> {
    static constexpr std::string_view name = "CommunityResults";
    static constexpr auto fields = std::make_tuple(field("skills", &CommunityResults::skills),
                                                   field("hasMore", &CommunityResults::has_more, kDefaulted));
};

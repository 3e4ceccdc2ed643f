/*
 * Registers three marketplace IPC commands. Each builds an HTTP client from the shared Database
 * state and then calls into search, summaries or detail. The summaries and detail commands check
 * every skill reference before building the client, so a malformed reference fails without a
 * client or network request. A failure to build the client becomes the command's error.
 */
#include "features/skill_marketplace/marketplace_commands.hpp"

#include "database/database.hpp"
#include "features/skill_marketplace/marketplace_detail.hpp"
#include "features/skill_marketplace/marketplace_search.hpp"

namespace mivora {

void register_skill_marketplace_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("search_skill_marketplace",
            [](std::string query, std::optional<std::uint32_t> page, std::reference_wrapper<Database> database)
                -> Result<MarketSearch> {
                // A new client per call, so each request uses whatever settings the database holds
                // at that moment.
                auto client = build_marketplace_http_client(database.get());
                if (!client) return fail(client.error());
                return search_skill_marketplace(*client, query, page);
            },
            arg<std::string>("query"), arg<std::optional<std::uint32_t>>("page"), state<Database>("database"));
    t.async("get_marketplace_skill_summaries",
            [](std::vector<MarketSkill> skills, std::reference_wrapper<Database> database)
                -> Result<std::vector<MarketSummary>> {
                // At most 24 references per call; a 25-entry request fails before any entry is
                // checked.
                if (skills.size() > 24) return fail("Too many skill summaries requested");
                // One invalid reference fails the whole batch, so no partial result is returned.
                for (const auto& skill : skills)
                    if (auto checked = validate_market_skill_ref(skill); !checked) return fail(checked.error());
                auto client = build_marketplace_http_client(database.get());
                if (!client) return fail(client.error());
                return get_marketplace_skill_summaries(*client, skills);
            },
            arg<std::vector<MarketSkill>>("skills"), state<Database>("database"));
    t.async("get_marketplace_skill_detail",
            [](MarketSkill skill, std::optional<bool> refresh, std::reference_wrapper<Database> database)
                -> Result<MarketDetail> {
                if (auto checked = validate_market_skill_ref(skill); !checked) return fail(checked.error());
                auto client = build_marketplace_http_client(database.get());
                if (!client) return fail(client.error());
                // An omitted refresh flag means false, which lets a fresh cached detail be
                // returned.
                return get_marketplace_skill_detail(*client, skill, refresh.value_or(false));
            },
            arg<MarketSkill>("skill"), arg<std::optional<bool>>("refresh"), state<Database>("database"));
}

}  // namespace mivora

// The interface keeps its own table of the agents (web/src/agents/agentProfiles.ts). Both tables must
// name the same agents with the same names and programs, so that an agent added, dropped or renamed
// on one side only fails the build rather than the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "agents/agent_profiles.hpp"
#include "support/file_text.hpp"

namespace mivora {
namespace {

// (id, display name, program)
using AgentNames = std::tuple<std::string, std::string, std::string>;

// Each entry of AGENT_PROFILES begins with its id, display name and program as plain string literals.
std::set<AgentNames> agents_of_the_interface(const std::string& source, std::size_t* entries) {
    const auto table = source.find("export const AGENT_PROFILES");
    if (table == std::string::npos) return {};
    const std::regex entry(R"re(\bid:\s*"([^"\\]*)",\s*displayName:\s*"([^"\\]*)",\s*program:\s*"([^"\\]*)",)re");
    std::set<AgentNames> agents;
    *entries = 0;
    for (std::sregex_iterator it(source.begin() + static_cast<std::ptrdiff_t>(table), source.end(), entry), end;
         it != end; ++it) {
        agents.emplace((*it)[1], (*it)[2], (*it)[3]);
        ++*entries;
    }
    return agents;
}

TEST(AgentProfilesWeb, TheInterfaceNamesTheSameAgents) {
    const auto path = std::filesystem::path(MIVORA_SOURCE_DIR) / "web" / "src" / "agents" / "agentProfiles.ts";
    const std::string source = testing::file_text(path);
    ASSERT_FALSE(source.empty()) << "cannot read " << path;
    std::size_t entries = 0;
    const auto web = agents_of_the_interface(source, &entries);
    ASSERT_FALSE(web.empty()) << path << " holds no entries of AGENT_PROFILES";
    EXPECT_EQ(entries, web.size()) << "the interface lists an agent twice";

    std::set<AgentNames> back_end;
    for (const auto& profile : agent_profiles())
        back_end.emplace(profile.id, profile.display_name, profile.executable);

    for (const auto& [id, name, program] : back_end)
        EXPECT_TRUE(web.contains({id, name, program}))
            << "the interface lacks " << id << " (\"" << name << "\", program \"" << program << "\")";
    for (const auto& [id, name, program] : web)
        EXPECT_TRUE(back_end.contains({id, name, program}))
            << "the back end lacks " << id << " (\"" << name << "\", program \"" << program << "\")";
}

}  // namespace
}  // namespace mivora

/*
 * Checks the fixed agent profile table and how an agent id is resolved to an installed program on
 * PATH. The fixture rewrites PATH for each test so that a relative entry comes first, then a
 * temporary bin folder of fake programs, then the system folders, and restores PATH afterwards.
 * Table tests need no fixture, while resolution tests depend on which fake programs are present
 * and executable.
 */
#include "agents/agent_profiles.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agents/fake_programs.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Fake agent programs in a temporary folder that is put on PATH for the test (after a relative entry
// that also holds them, which must be ignored).
class AgentProfilesTest : public ::testing::Test {
protected:
    // PATH is saved before it is replaced, so TearDown can restore it or remove it if it was
    // unset.
    void SetUp() override {
        const char* old = std::getenv("PATH");
        old_path_ = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(programs_.root() / "cwd-bin");
        // The relative entry is made from the current directory, and it sits first on PATH;
        // resolution must skip it.
        auto relative = fs::relative(programs_.root() / "cwd-bin", fs::current_path()).string();
        ::setenv("PATH", (relative + ":" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        programs_.script("claude", "echo 'claude: not logged in' >&2; exit 2\n");
        programs_.script("codex", "if [ \"$1\" = --version ]; then echo 'codex-cli 0.42.0'; fi\n");
        programs_.script("qoderclicn", "echo qoder\n");
        std::ofstream(bin_ / "pi") << "#!/bin/sh\necho pi\n";  // not executable
        // This program is executable but reachable only through the relative entry.
        std::ofstream(programs_.root() / "cwd-bin" / "opencode") << "#!/bin/sh\necho planted\n";
        fs::permissions(programs_.root() / "cwd-bin" / "opencode", fs::perms::owner_all);
    }
    void TearDown() override {
        // PATH is set back to its saved value, or unset when there was none.
        if (old_path_) {
            ::setenv("PATH", old_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    testing::FakePrograms programs_;
    const fs::path bin_ = programs_.bin();
    std::optional<std::string> old_path_;
};

TEST(AgentProfileTableTest, HoldsTheSixAgentsInTableOrder) {
    struct Row {
        std::string_view id, display_name, executable;
    };
    const Row expected[] = {
        {"claude", "Claude Code", "claude"}, {"codex", "Codex", "codex"},
        {"antigravity", "Antigravity CLI", "agy"}, {"opencode", "OpenCode", "opencode"},
        {"qoder", "Qoder CLI", "qoderclicn"}, {"pi", "Pi", "pi"},
    };
    // The pointer comparison below holds only if agent_profiles() hands out the table's own
    // storage rather than a copy.
    auto rows = agent_profiles();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].display_name, expected[i].display_name);
        EXPECT_EQ(rows[i].executable, expected[i].executable);
        ASSERT_EQ(rows[i].version_args.size(), 1u);
        EXPECT_EQ(rows[i].version_args[0], "--version");
        EXPECT_EQ(agent_profile(expected[i].id), &rows[i]);
        EXPECT_EQ(agent_display_name(expected[i].id), expected[i].display_name);
    }
}

TEST(AgentProfileTableTest, KnowsAgentIdsExactly) {
    struct Case {
        std::string_view id;
        bool known;
    };
    // Matching is exact and case-sensitive, and trailing spaces count. Executable names such as
    // "agy" or "qoderclicn" are not ids.
    const Case cases[] = {
        {"claude", true}, {"codex", true}, {"qoder", true}, {"antigravity", true}, {"opencode", true},
        {"pi", true}, {"Codex", false}, {"CLAUDE", false}, {"powershell", false}, {"cmd", false},
        {"generic-cli", false}, {"", false}, {"claude ", false}, {"qoderclicn", false}, {"agy", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_agent_id(c.id), c.known) << c.id;
        EXPECT_EQ(agent_profile(c.id) != nullptr, c.known) << c.id;
        // An id without a profile is named as the default agent.
        if (!c.known) {
            EXPECT_EQ(agent_display_name(c.id), "Claude Code") << c.id;
        }
    }
}

TEST(AgentProfileTableTest, TheDefaultAgentIsClaudeAndOnlyItsLineIsBuiltHere) {
    const AgentProfile& claude = default_agent_profile();
    EXPECT_EQ(&claude, agent_profile("claude"));
    // The terminal types this line when the interface sends none (the words are checked there).
    EXPECT_TRUE(claude.launch_line);
    // Exactly one profile, the default one, has a launch line.
    for (const auto& profile : agent_profiles()) {
        if (&profile != &claude) {
            EXPECT_FALSE(profile.launch_line) << profile.id;
        }
    }
}

TEST_F(AgentProfilesTest, ResolvesInstalledProgramsAndWordsTheFailures) {
    struct Case {
        std::string_view id;
        Result<std::string> expected;
    };
    // Unknown ids fail with the id in the message. A program found only through the relative PATH
    // entry, one that is present but not executable, and one that is absent all give the same
    // not-found wording with the display name.
    const Case cases[] = {
        {"claude", (bin_ / "claude").string()},
        {"codex", (bin_ / "codex").string()},
        {"qoder", (bin_ / "qoderclicn").string()},
        {"Codex", fail("不支持的智能体: Codex")},
        {"powershell", fail("不支持的智能体: powershell")},
        // Only in a folder that PATH names relatively: not found.
        {"opencode", fail("未找到 OpenCode，请在设置中重新检查安装状态")},
        // Present but not executable.
        {"pi", fail("未找到 Pi，请在设置中重新检查安装状态")},
        {"antigravity", fail("未找到 Antigravity CLI，请在设置中重新检查安装状态")},
    };
    for (const auto& c : cases) {
        // The whole Result is compared, so the resolved path or the error text must match exactly.
        EXPECT_EQ(resolve_agent_cli(c.id), c.expected) << c.id;
    }
}

}  // namespace
}  // namespace mivora

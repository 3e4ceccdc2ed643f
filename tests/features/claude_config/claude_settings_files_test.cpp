// Claude's CLAUDE.md files, effort level and theme in real settings files under a temporary HOME.
#include <gtest/gtest.h>

#include "features/claude_config/claude_settings_files.hpp"
#include "features/mcp_servers/agent_homes.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

// Each test gets a temporary home and project from AgentHomes. The three paths are the user
// settings in the home, and the local and shared settings in the project's .claude folder.
class ClaudeSettings : public ::testing::Test {
protected:
    testing::AgentHomes homes;
    fs::path user() const { return homes.home() / ".claude" / "settings.json"; }
    fs::path local() const { return fs::path(homes.project()) / ".claude" / "settings.local.json"; }
    fs::path workspace() const { return fs::path(homes.project()) / ".claude" / "settings.json"; }
};

TEST(ClaudeEffortLevels, ParseTrimsAndLowerCases) {
    // Input is trimmed and lowercased before it is matched. Unknown words and the empty string
    // give no level.
    for (const auto& [text, level] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {" High ", "high"}, {"XHIGH", "xhigh"}, {"auto", "auto"}, {"ultracode", "ultracode"}, {"MAX", "max"},
             {"extreme", std::nullopt}, {"", std::nullopt}})
        EXPECT_EQ(parse_effort_level(text), level) << text;
}

TEST_F(ClaudeSettings, EffortComesFromTheFirstFileThatSetsOne) {
    // Each of the three files names a different level, so the source shows which one won. The
    // workspace's level is not a known one.
    homes.put(local(), R"({"effortLevel": "medium"})");
    homes.put(workspace(), R"({"effortLevel": "bogus"})");
    homes.put(user(), R"({"env": {"CLAUDE_CODE_EFFORT_LEVEL": "low"}, "effortLevel": "high"})");
    struct Case {
        std::optional<std::string> project;
        std::optional<std::string> process;
        std::string level, source;
    };
    // Without a project only the user file is read, and there its env override outranks its own
    // effortLevel. A process value beats every file and carries no config path.
    for (const auto& c : std::vector<Case>{{homes.project(), std::nullopt, "medium", "local-settings"},
                                           {std::nullopt, std::nullopt, "low", "user-env"},
                                           {homes.project(), " High ", "high", "process-env"}}) {
        auto info = get_claude_effort_info(c.project, c.process);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->effective_level, c.level);
        EXPECT_EQ(info->source, c.source);
        EXPECT_EQ(info->config_path.has_value(), c.source != "process-env");
    }
    // With the local settings gone, the unknown workspace level is skipped and the lookup falls
    // through to the user file.
    fs::remove(local());
    auto fallthrough = get_claude_effort_info(homes.project(), std::nullopt);
    ASSERT_TRUE(fallthrough);
    EXPECT_EQ(fallthrough->source, "user-env");  // the workspace's unknown level is passed over
    fs::remove(user());
    fs::remove(workspace());
    auto fallback = get_claude_effort_info(std::nullopt, std::nullopt);
    ASSERT_TRUE(fallback);
    // With no file left the level defaults to auto, and the JSON form uses camelCase keys with
    // null for each unset value.
    EXPECT_EQ(JsonCodec<ClaudeEffortInfo>::write(*fallback).dump(),
              R"({"effectiveLevel":"auto","configuredLevel":null,"source":"default","configPath":null})");
}

TEST_F(ClaudeSettings, SavingEffortWritesLocalSettingsAndDropsTheEnvOverride) {
    // The local file starts with an env override and an unrelated key that must survive the save.
    homes.put(local(), R"({"env": {"CLAUDE_CODE_EFFORT_LEVEL": "low"}, "z": 1})");
    auto saved = set_claude_effort_setting("XHIGH", homes.project(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->effective_level, "xhigh");
    EXPECT_EQ(saved->source, "local-settings");
    // The saved file is indented by two spaces and has no trailing newline. The env object
    // disappears along with its only key, and z is kept.
    EXPECT_EQ(file_text(local()), "{\n  \"effortLevel\": \"xhigh\",\n  \"z\": 1\n}");

    // max parses as a level but cannot be saved, whatever its case.
    auto session_only = set_claude_effort_setting("Max", homes.project(), std::nullopt);
    ASSERT_FALSE(session_only);
    EXPECT_EQ(session_only.error(), "max 仅适用于当前会话，不能写入默认配置");
    auto unknown = set_claude_effort_setting("turbo", std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "无效的 effort 等级");
}

TEST_F(ClaudeSettings, SettingsThatAreNotObjectsOrNotJsonAreRefusedAndKept) {
    // A JSON array and broken JSON stand for settings files that cannot be edited in place.
    for (const std::string text : {"[\"hooks\"]", "{broken"}) {
        homes.put(user(), text);
        EXPECT_FALSE(set_claude_effort_setting("low", std::nullopt, std::nullopt)) << text;
        EXPECT_FALSE(set_claude_theme("light", std::nullopt)) << text;
        // A refused write leaves the file's bytes exactly as they were.
        EXPECT_EQ(file_text(user()), text);
    }
    // The readers fail on the same files instead of falling back to defaults.
    EXPECT_FALSE(get_claude_theme(std::nullopt));
    EXPECT_FALSE(get_claude_effort_info(std::nullopt, std::nullopt));
}

TEST_F(ClaudeSettings, ThemeReadsInOrderAndOnlyTheFourValuesAreSaved) {
    // With no theme set anywhere the theme is dark. The path offered for it is the user settings,
    // even though a project is open.
    auto fallback = get_claude_theme(homes.project());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->theme, "dark");
    EXPECT_EQ(fallback->configured_theme, std::nullopt);
    EXPECT_EQ(fallback->config_path, user().string());

    // Theme names are matched exactly, so a capitalised name is refused; the error lists the four
    // accepted names.
    auto wrong = set_claude_theme("Dark", homes.project());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              R"(无效的主题: Dark，可选值: ["dark", "light", "light-daltonized", "dark-daltonized"])");
    homes.put(user(), R"({"theme": "custom"})");
    // Reading accepts a theme outside the four names.
    EXPECT_EQ(get_claude_theme(std::nullopt)->theme, "custom");
    // With a project open, the theme is saved to the local settings, not to the user file that
    // holds custom.
    auto saved = set_claude_theme("light-daltonized", homes.project());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->theme, "light-daltonized");
    EXPECT_EQ(saved->config_path, local().string());
}

TEST_F(ClaudeSettings, ClaudeMdFilesPerScope) {
    const fs::path root = homes.project();
    // A missing file is not an error: it reads as absent and empty, with no time.
    auto missing = get_claude_md_detail("local", homes.project());
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(missing->content, "");
    EXPECT_EQ(missing->updated_at, std::nullopt);

    homes.put(root / ".claude" / "CLAUDE.md", "dot");
    auto dot = get_claude_md_detail("workspace", homes.project());
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->source, "workspace-dot-claude");
    // The save goes to the .claude/CLAUDE.md that was found, and it reports a modification time.
    auto saved = save_claude_md("workspace", "# new\n", homes.project());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(file_text(root / ".claude" / "CLAUDE.md"), "# new\n");
    EXPECT_TRUE(saved->updated_at.has_value());
    homes.put(root / "CLAUDE.md", "root");
    // Once a CLAUDE.md exists at the project root, it is preferred over the one in .claude.
    EXPECT_EQ(get_claude_md_detail("workspace", homes.project())->source, "workspace-root");

    // From here on, user names this result and hides the fixture's user() path.
    auto user = save_claude_md("user", "u", std::nullopt);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(file_text(homes.home() / ".claude" / "CLAUDE.md"), "u");
    EXPECT_EQ(user->directory_path, (homes.home() / ".claude").string());

    // Without a project both project scopes fail, and an unknown scope fails with its own message.
    for (const auto& [scope, error] : std::vector<std::pair<std::string, std::string>>{
             {"workspace", "当前未打开项目，无法读取项目级 CLAUDE.md"},
             {"local", "当前未打开项目，无法读取本地 CLAUDE.local.md"},
             {"team", "无效的 CLAUDE.md 来源"}}) {
        auto detail = get_claude_md_detail(scope, std::nullopt);
        ASSERT_FALSE(detail);
        EXPECT_EQ(detail.error(), error);
    }
}

}  // namespace
}  // namespace mivora

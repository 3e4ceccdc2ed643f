// Claude's hook catalog over real settings files: the user's and the project's hooks listed
// together, one hook's detail, deleting one hook, and the files left alone by every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/hook_catalog/claude_home.hpp"
#include "agents/hook_catalog/claude_hook_catalog.hpp"
#include "support/unprivileged.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::file_text;

// User settings with an unrelated "theme" member kept beside two events. The Stop entry has no
// matcher, so its id keeps an empty field between two colons ("user:stop::notify-send done"). The
// PreToolUse entry keeps its matcher as written ("user:pretooluse:Bash:audit.sh"), while the event
// part is lowercased.
constexpr const char* kUserHooks = R"({"theme":"dark","hooks":{
    "Stop":[{"hooks":[{"type":"command","command":"notify-send done","timeout":5}]}],
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]}]}})";

// Ids are collected in catalog order, so comparing these vectors checks the sort order as well as
// which hooks are present.
std::vector<std::string> ids_of(const HookCatalog& catalog) {
    std::vector<std::string> ids;
    for (const auto& hook : catalog.hooks) ids.push_back(hook.id);
    return ids;
}

class ClaudeHookCatalog : public testing::ClaudeHome {};

TEST_F(ClaudeHookCatalog, SettingsPathFollowsTheScopeAndTheProject) {
    // With CLAUDE_CONFIG_DIR set empty, the user scope resolves under HOME's .claude folder.
    EXPECT_EQ(claude_hook_settings_path("user"), settings());
    // The project's path in its canonical form: through a link, with a trailing slash.
    fs::create_directory_symlink(project(), dir_.path() / "linked");
    // The project is reached through a symlink and given with a trailing slash, yet the result is
    // built from the canonical project folder.
    EXPECT_EQ(claude_hook_settings_path("workspace", (dir_.path() / "linked").string() + "/"),
              fs::canonical(project()) / ".claude" / "settings.json");

    // Each of these project arguments counts as no project, so workspace scope gives the same
    // no-project error for all of them.
    const std::pair<std::optional<std::string>, std::string_view> no_project[] = {
        {std::nullopt, kNoProjectForWorkspaceHooksError},
        {"", kNoProjectForWorkspaceHooksError},
        {"  ", kNoProjectForWorkspaceHooksError},  // blank is no project, never the current folder
    };
    for (const auto& [path, error] : no_project)
        EXPECT_EQ(claude_hook_settings_path("workspace", path).error(), error) << path.value_or("<none>");
    // Scopes are matched exactly: "User" in the wrong case is refused, and so are the empty string
    // and the other spellings.
    for (const char* scope : {"", "User", "project", "global"})
        EXPECT_EQ(claude_hook_settings_path(scope, project().string()).error(), kInvalidHookScopeError) << scope;
}

TEST_F(ClaudeHookCatalog, ListsUserHooksAndWithAProjectTheProjectsSortedTogether) {
    // Nothing on disk: an empty catalog, and nothing is created.
    auto empty = list_claude_hooks(std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->hooks.empty());
    EXPECT_EQ(empty->workspace_config_path, std::nullopt);
    // The user file's path is reported even though the file does not exist yet.
    EXPECT_EQ(empty->user_config_path, settings().string());
    // Listing only reads, so an empty result must not leave a .claude folder behind.
    EXPECT_FALSE(fs::exists(claude_dir()));

    put(settings(), kUserHooks);
    // The project's Stop command repeats the user's, so the two ids differ only in their scope
    // prefix.
    put(project_settings(), R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify-send done"}]}],
                                         "SessionStart":[{"hooks":[{"type":"command","command":"env"}]}]}})");
    auto user_only = list_claude_hooks(std::nullopt);
    ASSERT_TRUE(user_only) << user_only.error();
    EXPECT_EQ(ids_of(*user_only), (std::vector<std::string>{"user:pretooluse:Bash:audit.sh", "user:stop::notify-send done"}));
    EXPECT_EQ(user_only->workspace_config_path, std::nullopt);

    // With a project, both files are read and their hooks are sorted as one list instead of one
    // scope after the other.
    auto both = list_claude_hooks(project().string());
    ASSERT_TRUE(both) << both.error();
    // By name; the user's "Stop Hook" before the project's.
    EXPECT_EQ(ids_of(*both), (std::vector<std::string>{"user:pretooluse:Bash:audit.sh", "workspace:sessionstart::env",
                                                       "user:stop::notify-send done", "workspace:stop::notify-send done"}));
    // The workspace path is built from the canonical project folder plus .claude/settings.json.
    EXPECT_EQ(both->workspace_config_path, fs::canonical(project()).string() + "/.claude/settings.json");
    // Each hook carries the path of its own file: index 3 is the project's Stop hook and index 0
    // the user's PreToolUse hook.
    EXPECT_EQ(both->hooks[3].config_path, *both->workspace_config_path);
    EXPECT_EQ(both->hooks[0].config_path, settings().string());
    EXPECT_TRUE(both->hooks[0].updated_at.has_value());

    // A blank project path lists the user's hooks only.
    EXPECT_EQ(ids_of(*list_claude_hooks(" ")), ids_of(*user_only));
}

TEST_F(ClaudeHookCatalog, DetailIsTheHookOfTheScopeWithItsRawConfiguration) {
    put(settings(), kUserHooks);
    auto detail = get_claude_hook_detail("user", "user:stop::notify-send done", std::nullopt);
    ASSERT_TRUE(detail) << detail.error();
    // The name comes from the event: Stop gives "Stop Hook".
    EXPECT_EQ(detail->hook.name, "Stop Hook");
    // The raw configuration holds the event, the matcher (empty when absent) and the entry's
    // members unchanged, including timeout. It is compared as parsed JSON, so member order and
    // spacing do not matter.
    EXPECT_EQ(json::parse(detail->raw_config),
              json::parse(R"({"action":{"command":"notify-send done","timeout":5,"type":"command"},"event":"Stop","matcher":""})"));

    struct Failure {
        const char* scope;
        const char* id;
        std::optional<std::string> project;
        std::string error;
    };
    // The id must match the requested scope, and the command must match in full, not as a prefix.
    // The scope check and the project check come before any lookup.
    const Failure failures[] = {
        {"workspace", "user:stop::notify-send done", project().string(), "未找到 Hook 详情"},
        {"user", "workspace:stop::notify-send done", std::nullopt, "未找到 Hook 详情"},
        {"user", "user:stop::notify-send", std::nullopt, "未找到 Hook 详情"},
        {"workspace", "workspace:stop::x", std::nullopt, std::string(kNoProjectForWorkspaceHooksError)},
        {"team", "team:stop::x", std::nullopt, std::string(kInvalidHookScopeError)},
    };
    for (const auto& f : failures) EXPECT_EQ(get_claude_hook_detail(f.scope, f.id, f.project).error(), f.error) << f.id;
}

TEST_F(ClaudeHookCatalog, DeleteRemovesTheHookThenItsEmptyGroupAndEvent) {
    struct Case {
        const char* name;
        const char* before;
        const char* id;
        const char* after;
    };
    // Each case shows a pruning rule. A group left empty is removed, and an event left empty is
    // removed too, but "hooks" stays as an empty object and other top-level members are kept.
    // Events that are not arrays are left untouched. Event names match in any case, and commands
    // are trimmed before comparing. A numeric matcher counts as no matcher. Groups and entries
    // that are skipped in the walk stay where they are.
    const Case cases[] = {
        {"the only hook of Stop", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]},"x":1})", "user:stop::a",
         R"({"hooks":{},"x":1})"},
        {"one of two hooks of a group", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"},{"command":"b"}]}]}})",
         "user:stop::b", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})"},
        {"a group of two", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]},{"matcher":"m","hooks":[{"command":"b"}]}]}})",
         "user:stop:m:b", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})"},
        {"an event that is not an array before it",
         R"({"hooks":{"A":"text","B":{"x":1},"Stop":[{"hooks":[{"command":"a"}]}]}})", "user:stop::a",
         R"({"hooks":{"A":"text","B":{"x":1}}})"},
        {"the event's case does not matter", R"({"hooks":{"STOP":[{"hooks":[{"command":" a "}]}]}})", "user:stop::a",
         R"({"hooks":{}})"},
        {"the first of two equal ids in walk order",
         R"({"hooks":{"stop":[{"hooks":[{"command":"a","timeout":1}]}],"Stop":[{"hooks":[{"command":"a","timeout":2}]}]}})",
         "user:stop::a", R"({"hooks":{"stop":[{"hooks":[{"command":"a","timeout":1}]}]}})"},
        {"a numeric matcher is none", R"({"hooks":{"Stop":[{"matcher":3,"hooks":[{"command":"a"}]}]}})", "user:stop::a",
         R"({"hooks":{}})"},
        {"skipped hooks keep their places",
         R"({"hooks":{"Stop":[{"hooks":"x"},{"hooks":[{"command":""},5,{"command":"a"},{"command":"b"}]}]}})",
         "user:stop::a", R"({"hooks":{"Stop":[{"hooks":"x"},{"hooks":[{"command":""},5,{"command":"b"}]}]}})"},
    };
    for (const auto& c : cases) {
        put(settings(), c.before);
        // A legacy backup file is planted before each delete, so the check below shows that a
        // successful delete also clears it.
        put(claude_dir() / "mivora-hooks-disabled.json", "{}");
        auto deleted = delete_claude_hook("user", c.id, std::nullopt);
        ASSERT_TRUE(deleted) << c.name << ": " << deleted.error();
        // Written as every agent file is: members sorted, two spaces.
        EXPECT_EQ(file_text(settings()), pretty_config_json(json::parse(c.after)).value()) << c.name;
        EXPECT_FALSE(fs::exists(claude_dir() / "mivora-hooks-disabled.json")) << c.name;
    }

    // The project's file, found through the project path.
    put(project_settings(), R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})");
    ASSERT_TRUE(delete_claude_hook("workspace", "workspace:stop::a", project().string()));
    // The workspace scope finds the project's file from the project path and prunes it the same
    // way.
    EXPECT_EQ(read(project_settings()), json::parse(R"({"hooks":{}})"));
}

TEST_F(ClaudeHookCatalog, AFailedDeleteLeavesTheFileAsItWas) {
    const std::string before = R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})";
    struct Case {
        const char* name;
        std::string text;  // the settings file's content; empty for no file
        const char* scope;
        const char* id;
        std::optional<std::string> project;
        std::string error;
    };
    const Case cases[] = {
        {"an unknown id", before, "user", "user:stop::b", std::nullopt, "未找到要删除的 Hook"},
        {"an id of the other scope", before, "user", "workspace:stop::a", std::nullopt, "未找到要删除的 Hook"},
        {"no file", "", "user", "user:stop::a", std::nullopt, "未找到要删除的 Hook"},
        {"a root that is not an object", "[1]", "user", "user:stop::a", std::nullopt, "未找到要删除的 Hook"},
        {"hooks that is not an object", R"({"hooks":[{"command":"a"}]})", "user", "user:stop::a", std::nullopt,
         "未找到要删除的 Hook"},
        {"not JSON", R"({"hooks":)", "user", "user:stop::a", std::nullopt, "解析配置文件失败: "},
        {"workspace without a project", before, "workspace", "workspace:stop::a", std::nullopt,
         std::string(kNoProjectForWorkspaceHooksError)},
        {"an unknown scope", before, "all", "all:stop::a", std::nullopt, std::string(kInvalidHookScopeError)},
    };
    for (const auto& c : cases) {
        // The file is removed first so each case starts clean. An empty text leaves the case with
        // no file at all.
        fs::remove(settings());
        if (!c.text.empty()) put(settings(), c.text);
        auto deleted = delete_claude_hook(c.scope, c.id, c.project);
        ASSERT_FALSE(deleted) << c.name;
        // Only the prefix is compared, because the parse error message carries details after it.
        EXPECT_TRUE(deleted.error().starts_with(c.error)) << c.name << ": " << deleted.error();
        // A failed delete must neither create the file nor change its bytes.
        EXPECT_EQ(fs::exists(settings()), !c.text.empty()) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(file_text(settings()), c.text) << c.name;
        }
    }
}

TEST_F(ClaudeHookCatalog, ReadOnlyFilesAndLinks) {
    const std::string before = R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})";
    put(settings(), before);
    // The file is made read-only for everyone. The folder is readable and searchable by others but
    // writable only by its owner, so an unprivileged user can read the file but not replace it.
    fs::permissions(settings(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(claude_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // Listing reads only; deleting fails at the write and changes nothing.
    auto listed = as_unprivileged([] { return list_claude_hooks(std::nullopt); });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->hooks.size(), 1u);
    // The delete finds the hook but fails when it writes, and the original text stays as it was.
    auto refused = as_unprivileged([] { return delete_claude_hook("user", "user:stop::a", std::nullopt); });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入配置文件失败: ")) << refused.error();
    EXPECT_EQ(file_text(settings()), before);
    fs::remove(settings());

    // A settings file linked from elsewhere is edited through the link, which stays.
    const auto real = put(dir_.path() / "dotfiles" / "settings.json", before);
    // The settings path is a symlink into another folder. The delete must write through it, so the
    // target changes while the link itself stays a link.
    fs::create_symlink(real, settings());
    ASSERT_TRUE(delete_claude_hook("user", "user:stop::a", std::nullopt));
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(read(real), json::parse(R"({"hooks":{}})"));

    // A link that leads nowhere is a missing file: nothing to delete, nothing created.
    fs::remove(settings());
    // The link leads nowhere, so the file counts as missing: the not-found error comes back and no
    // target file is created.
    fs::create_symlink(dir_.path() / "gone.json", settings());
    EXPECT_EQ(delete_claude_hook("user", "user:stop::a", std::nullopt).error(), "未找到要删除的 Hook");
    EXPECT_FALSE(fs::exists(dir_.path() / "gone.json"));
}

TEST_F(ClaudeHookCatalog, AListingFailsAsAWholeWhenEitherFileIsUnreadable) {
    put(settings(), kUserHooks);
    // A broken project file fails the whole listing with the parse error prefix, even though the
    // user file is fine.
    put(project_settings(), "{ not json");
    EXPECT_TRUE(list_claude_hooks(project().string()).error().starts_with("解析配置文件失败: "));
    EXPECT_TRUE(list_claude_hooks(std::nullopt));  // without the project, only the user file counts
    put(project_settings(), "{}");
    // A stray non-text byte ahead of otherwise valid JSON fails at the read step, so the error
    // carries the read prefix rather than the parse one.
    put(settings(), "\xff{}");
    EXPECT_TRUE(list_claude_hooks(project().string()).error().starts_with("读取配置文件失败: "));
}

TEST_F(ClaudeHookCatalog, TheLegacyBackupIsRemovedWhenThere) {
    // A missing backup counts as success, even when its folder does not exist yet.
    EXPECT_TRUE(remove_legacy_hook_disable_backup(settings()));  // nothing there, no folder even
    // A bare file name with no folder part also succeeds when nothing is there.
    EXPECT_TRUE(remove_legacy_hook_disable_backup("settings.json"));
    put(claude_dir() / "mivora-hooks-disabled.json", "{}");
    ASSERT_TRUE(remove_legacy_hook_disable_backup(settings()));
    EXPECT_FALSE(fs::exists(claude_dir() / "mivora-hooks-disabled.json"));
    // Only the backup is removed, and the .claude folder is kept.
    EXPECT_TRUE(fs::is_directory(claude_dir()));

    // Something that cannot be deleted: a folder with content.
    put(claude_dir() / "mivora-hooks-disabled.json" / "inner", "x");
    auto failed = remove_legacy_hook_disable_backup(settings());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("清理旧版 Hook 停用备份失败: ")) << failed.error();
}

}  // namespace
}  // namespace mivora

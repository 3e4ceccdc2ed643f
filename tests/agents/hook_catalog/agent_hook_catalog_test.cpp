// The hook view of every agent: the file each agent and scope maps to, the records read from each
// agent's format, one hook's detail, the repair, and the commands' rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/hook_catalog/agent_hook_catalog.hpp"
#include "agents/hook_catalog/agent_hook_commands.hpp"
#include "core/task_runtime.hpp"
#include "support/file_text.hpp"
#include "support/invocation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::ScopedEnv;
using testing::write_text;

// A temporary HOME holding every agent's folder (the agents' variables point into it), and a
// project folder beside it.
class AgentHookCatalog : public ::testing::Test {
protected:
    // Every initializer calls home(), which reads root_; this works because root_ is declared
    // before the five ScopedEnv members, and members are built in declaration order. Each agent's
    // variable points at a folder under the temporary HOME, so the catalog's files land where the
    // tests put theirs.
    AgentHookCatalog()
        : home_env_("HOME", home().string()),
          codex_env_("CODEX_HOME", (home() / ".codex").string()),
          claude_env_("CLAUDE_CONFIG_DIR", (home() / ".claude").string()),
          opencode_env_("OPENCODE_CONFIG_DIR", (home() / ".config" / "opencode").string()),
          pi_env_("PI_CODING_AGENT_DIR", (home() / ".pi" / "agent").string()) {
        // HOME is created up front so that files_in_home can iterate it even when a test writes
        // nothing.
        fs::create_directories(home());
        // The project folder exists from the start so that fs::canonical(project()) in the tests
        // succeeds.
        fs::create_directories(project());
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path project() const { return root_.path() / "project"; }
    // The project is passed as given, not canonical, so the catalog itself has to resolve it
    // before building workspace paths.
    std::optional<std::string> project_arg() const { return project().string(); }

    // Parent folders are created first so a test can place a file deep inside an agent's layout in
    // one call; the path is returned for display_path and file_modified_ms comparisons.
    static fs::path put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }

    // Every file under HOME, for checks that nothing was written.
    std::vector<std::string> files_in_home() const {
        std::vector<std::string> found;
        // The recursive iterator also yields folders, so an empty folder created by the code under
        // test counts as a write.
        for (const auto& entry : fs::recursive_directory_iterator(home())) found.push_back(entry.path().string());
        return found;
    }

    // Reduces records to their names, which is the form the sorting and repair checks compare.
    static std::vector<std::string> names(const std::vector<HookInfo>& hooks) {
        std::vector<std::string> out;
        for (const auto& hook : hooks) out.push_back(hook.name);
        return out;
    }

    // Must stay declared before the ScopedEnv members, whose initializers need its path.
    testing::TempDir root_;
    ScopedEnv home_env_, codex_env_, claude_env_, opencode_env_, pi_env_;
};

// Turns a success into a fixed marker, so an EXPECT_EQ against an error text fails with a readable
// value instead of calling error() on a success.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

TEST_F(AgentHookCatalog, EachAgentAndScopeMapsToItsFile) {
    const fs::path h = home();
    // The expected workspace paths are compared in resolved form, because the catalog resolves the
    // project folder before appending the agent's relative path.
    const fs::path p = fs::canonical(project());
    struct Case {
        std::string agent;
        fs::path user;
        fs::path workspace;
        std::string no_project;
    };
    // Each row holds the user-scope file under HOME or the agent's variable, the workspace file
    // under the project, and the exact error text when no project is open.
    const Case cases[] = {
        {"claude", h / ".claude" / "settings.json", p / ".claude" / "settings.json",
         "当前未打开项目，无法读取项目级 Claude Hook 配置"},
        {"codex", h / ".codex" / "hooks.json", p / ".codex" / "hooks.json",
         "当前未打开项目，无法读取项目级 Codex Hook 配置"},
        {"qoder", h / ".qoder-cn" / "settings.json", p / ".qoder" / "settings.json",
         "当前未打开项目，无法读取项目级 Qoder Hook 配置"},
        {"antigravity", h / ".gemini" / "config" / "hooks.json", p / ".agents" / "hooks.json",
         "当前未打开项目，无法读取项目级 Antigravity Hook 配置"},
        {"opencode", h / ".config" / "opencode" / "plugins" / "mivora-status.js",
         p / ".opencode" / "plugins" / "mivora-status.js", "当前未打开项目，无法读取项目级 OpenCode Plugin 配置"},
        {"pi", h / ".pi" / "agent" / "extensions" / "mivora-agent-status.js",
         p / ".pi" / "extensions" / "mivora-agent-status.js", "当前未打开项目，无法读取项目级 Pi 扩展配置"},
    };
    // The project is named through a link: the workspace file lies in the folder it leads to.
    const fs::path linked = root_.path() / "linked-project";
    // The workspace path is expected under p, the resolved folder, not under linked-project, so
    // the link is followed rather than kept.
    fs::create_directory_symlink(project(), linked);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        EXPECT_EQ(agent_hook_config_path(c.agent, "user", std::nullopt), c.user);
        // For the user scope the project argument is ignored, so passing one yields the same path.
        EXPECT_EQ(agent_hook_config_path(c.agent, "user", project_arg()), c.user) << "the project plays no part";
        EXPECT_EQ(agent_hook_config_path(c.agent, "workspace", linked.string()), c.workspace);
        EXPECT_EQ(error_of(agent_hook_config_path(c.agent, "workspace", std::nullopt)), c.no_project);
        // A project made only of blanks and tabs is refused the same way as a missing one.
        EXPECT_EQ(error_of(agent_hook_config_path(c.agent, "workspace", " \t")), c.no_project)
            << "a blank project is no project";
        // Only "user" and "workspace" are scopes, matched case-sensitively, so "global" and "User"
        // both give the invalid-source text.
        EXPECT_EQ(error_of(agent_hook_config_path(c.agent, "global", project_arg())), "无效的 Hook 来源");
        EXPECT_EQ(error_of(agent_hook_config_path(c.agent, "User", project_arg())), "无效的 Hook 来源");
    }
    // A project folder that does not exist is taken as given.
    EXPECT_EQ(agent_hook_config_path("codex", "workspace", "/nowhere/p"), fs::path("/nowhere/p/.codex/hooks.json"));
}

TEST_F(AgentHookCatalog, OnlyTheSixAgentIdsAsWrittenAreAccepted) {
    // Ids are matched exactly: a different case, a leading blank, an empty string or a related
    // folder name such as "gemini" are all refused.
    for (const std::string agent : {"Codex", "CLAUDE", "gemini", "", " pi", "powershell"}) {
        SCOPED_TRACE(agent);
        const std::string refused = "该智能体不支持 Hook 设置";
        // Each public entry point refuses an unknown agent with the same text, whatever its other
        // arguments.
        EXPECT_EQ(error_of(parse_hook_agent(agent)), refused);
        EXPECT_EQ(error_of(agent_hook_config_path(agent, "user", std::nullopt)), refused);
        EXPECT_EQ(error_of(list_agent_hooks(agent, project_arg())), refused);
        EXPECT_EQ(error_of(get_agent_hook_detail(agent, "user", "x", std::nullopt)), refused);
        // The agent is checked before the scope.
        EXPECT_EQ(error_of(repair_agent_hooks(agent, "workspace", std::nullopt)), refused);
    }
    // The six accepted ids come back unchanged.
    for (const std::string agent : {"claude", "codex", "qoder", "antigravity", "opencode", "pi"})
        EXPECT_EQ(parse_hook_agent(agent), agent);
}

TEST_F(AgentHookCatalog, PluginAndExtensionAreOneRecordEachWhileTheirFileExists) {
    // With no plug-in file the list succeeds with no records but still reports both paths where
    // the file would go.
    auto empty = list_agent_hooks("opencode", project_arg());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->hooks.empty());
    EXPECT_EQ(empty->user_config_path, display_path(home() / ".config/opencode/plugins/mivora-status.js"));
    EXPECT_EQ(empty->workspace_config_path,
              display_path(fs::canonical(project()) / ".opencode/plugins/mivora-status.js"));
    // Without a project the workspace path is null rather than an error.
    auto pi_missing = list_agent_hooks("pi", std::nullopt);
    ASSERT_TRUE(pi_missing) << pi_missing.error();
    EXPECT_TRUE(pi_missing->hooks.empty());
    EXPECT_EQ(pi_missing->workspace_config_path, std::nullopt);

    // The plug-in's source, quotes and line breaks included, is its detail as it is.
    const std::string source = "// plug-in\nexport const MivoraStatus = async () => ({ \"event\": 1 });\n\t\\\n";
    // The source holds a quote, a backslash and a tab, which the record's JSON and the detail must
    // carry without change.
    const fs::path plugin = put(fs::canonical(project()) / ".opencode/plugins/mivora-status.js", source);
    // An empty extension file is still the extension.
    const fs::path extension = put(home() / ".pi/agent/extensions/mivora-agent-status.js", "");

    auto listed = list_agent_hooks("opencode", project_arg());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->hooks.size(), 1u);
    const HookInfo& record = listed->hooks[0];
    // Compared as parsed JSON, so key order does not matter here. The id is the scope, "plugin",
    // an empty field and the displayed path; updatedAt is the file's modification time in
    // milliseconds.
    EXPECT_EQ(JsonCodec<HookInfo>::write(record),
              json::parse(fmt::format(R"({{"agent":"opencode","id":"workspace:plugin::{0}",
                  "name":"Mivora OpenCode Status Plugin","enabled":true,"scope":"workspace","event":"plugin:event",
                  "matcher":"session.status | session.idle | permission.asked","command":"{0}",
                  "commandPreview":"OpenCode plugin subscribes to session, permission, and error events",
                  "timeout":1200,"configPath":"{0}","updatedAt":{1}}})",
                                      display_path(plugin), file_modified_ms(plugin).value_or(-1))));
    // The detail is found by the id taken from the list.
    auto detail = get_agent_hook_detail("opencode", "workspace", record.id, project_arg());
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->raw_config, source);
    EXPECT_EQ(detail->hook.name, "Mivora OpenCode Status Plugin");
    // Reading the detail leaves the plug-in file byte for byte as it was.
    EXPECT_EQ(file_text(plugin), source);

    // collect_agent_hook_infos reads a single scope, here only the user's extension.
    auto pi = collect_agent_hook_infos("pi", "user", std::nullopt);
    ASSERT_TRUE(pi) << pi.error();
    ASSERT_EQ(pi->size(), 1u);
    const HookInfo& ext = pi->front();
    EXPECT_EQ(ext.agent, "pi");
    // Same id shape as the plug-in: scope, kind and event, an empty matcher field, then the
    // displayed path.
    EXPECT_EQ(ext.id, "user:extension:event::" + display_path(extension));
    EXPECT_EQ(ext.name, "Pi Status Extension");
    EXPECT_EQ(ext.event, "extension:event");
    EXPECT_EQ(ext.matcher, "");
    EXPECT_EQ(ext.command, display_path(extension));
    EXPECT_EQ(ext.command_preview, "mivora-agent-status.js");
    // The extension carries no timeout, unlike the OpenCode plug-in's 1200.
    EXPECT_EQ(ext.timeout, std::nullopt);
    EXPECT_TRUE(ext.enabled);
    // The file's text (empty here) is the record's raw configuration, held as a JSON string.
    EXPECT_EQ(ext.raw_config, json(""));
    auto pi_detail = get_agent_hook_detail("pi", "user", ext.id, std::nullopt);
    ASSERT_TRUE(pi_detail) << pi_detail.error();
    EXPECT_EQ(pi_detail->raw_config, "");
}

TEST_F(AgentHookCatalog, LinksToTheFilesAreFollowedAndALinkToNothingIsNoFile) {
    const fs::path real = put(root_.path() / "dotfiles" / "status.js", "// mine\n");
    const fs::path extension = home() / ".pi/agent/extensions/mivora-agent-status.js";
    fs::create_directories(extension.parent_path());
    // The extension is a link to a file elsewhere; its content is read through the link.
    fs::create_symlink(real, extension);
    auto linked = collect_agent_hook_infos("pi", "user", std::nullopt);
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ(linked->front().raw_config, json("// mine\n"));

    // Removing the target leaves a dangling link, which lists as no file rather than failing.
    fs::remove(real);
    auto dangling = collect_agent_hook_infos("pi", "user", std::nullopt);
    ASSERT_TRUE(dangling) << dangling.error();
    EXPECT_TRUE(dangling->empty());
    // The catalog leaves the dangling link in place.
    EXPECT_TRUE(fs::is_symlink(extension));
}

// Antigravity's definitions, one of each shape the walk meets.
constexpr const char* kAntigravityHooks = R"({
  "mivora-agent-status": {
    "PreInvocation": [{"type": "command", "command": "node -e x /*mivora-agent-hook.cjs*/ antigravity PreInvocation", "timeout": 10}],
    "Stop": [{"type": "command", "command": "node -e x /*mivora-agent-hook.cjs*/ antigravity Stop", "timeout": 10}]
  },
  "off": {"enabled": false, "Stop": [{"command": "off-stop"}]},
  "textual": {"enabled": "no", "Stop": [{"command": "textual-stop"}]},
  "twice": {"PreInvocation": [{"type": "command", "command": "first"}, {"type": "command", "command": "second", "timeout": 2.5}]},
  "grouped": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "  lint   --fix  "}, {"command": "two"}]},
                   {"matcher": 7, "hooks": [{"command": "numeric-matcher"}]}],
    "AfterTool": {"command": "not-an-array"},
    "Stop": [{"command": "   "}, "text entry", 5, {"hooks": "not-an-array", "command": "bare-with-hooks-member"}]
  },
  "note": "a definition that is not an object",
  "empty": {}
})";

// Definitions appear in name order, then by event within each, then by position in the event's
// array. "note" (not an object) and "empty" give nothing, and AfterTool is skipped because its
// value is not an array.
TEST_F(AgentHookCatalog, AntigravityDefinitionsAreWalkedByNameThenEvent) {
    const fs::path file = put(home() / ".gemini/config/hooks.json", kAntigravityHooks);
    auto walked = collect_agent_hook_infos("antigravity", "user", std::nullopt);
    ASSERT_TRUE(walked) << walked.error();
    struct Row {
        std::string name;
        bool enabled;
        std::string event;
        std::string matcher;
        std::string command;
        std::optional<std::int64_t> timeout;
    };
    // Traced: outer blanks of "  lint   --fix  " are trimmed, the numeric matcher becomes "" and,
    // with no matcher name, its position "#2"; in Stop the blank command, the text and the number
    // are skipped, so the object with a non-array "hooks" is entry "#4". The non-boolean "no"
    // leaves a hook enabled, and the 2.5 timeout is dropped.
    const std::vector<Row> expected = {
        {"grouped · PreToolUse Hook · Bash", true, "PreToolUse", "Bash", "lint   --fix", std::nullopt},
        {"grouped · PreToolUse Hook · Bash", true, "PreToolUse", "Bash", "two", std::nullopt},
        {"grouped · PreToolUse Hook #2", true, "PreToolUse", "", "numeric-matcher", std::nullopt},
        {"grouped · Stop Hook #4", true, "Stop", "", "bare-with-hooks-member", std::nullopt},
        {"mivora-agent-status · PreInvocation Hook", true, "PreInvocation", "",
         "node -e x /*mivora-agent-hook.cjs*/ antigravity PreInvocation", 10},
        {"mivora-agent-status · Stop Hook", true, "Stop", "", "node -e x /*mivora-agent-hook.cjs*/ antigravity Stop", 10},
        {"off · Stop Hook", false, "Stop", "", "off-stop", std::nullopt},
        {"textual · Stop Hook", true, "Stop", "", "textual-stop", std::nullopt},
        {"twice · PreInvocation Hook", true, "PreInvocation", "", "first", std::nullopt},
        {"twice · PreInvocation Hook #2", true, "PreInvocation", "", "second", std::nullopt},
    };
    // On a count mismatch the names printed show which rows were kept or lost.
    ASSERT_EQ(walked->size(), expected.size()) << ::testing::PrintToString(names(*walked));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const HookInfo& got = (*walked)[i];
        const Row& want = expected[i];
        SCOPED_TRACE(want.command);
        EXPECT_EQ(got.agent, "antigravity");
        EXPECT_EQ(got.scope, "user");
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.enabled, want.enabled);
        EXPECT_EQ(got.event, want.event);
        EXPECT_EQ(got.matcher, want.matcher);
        EXPECT_EQ(got.command, want.command);
        EXPECT_EQ(got.timeout, want.timeout);
        EXPECT_EQ(got.config_path, display_path(file));
        // Each record carries its file's display path and modification time, since one file holds
        // them all.
        EXPECT_EQ(got.updated_at, file_modified_ms(file));
    }
    // The definition's name belongs to the event part of the id.
    EXPECT_EQ((*walked)[0].id, "user:grouped:pretooluse:Bash:lint   --fix");
    // The preview collapses the inner run of blanks that the command and id keep.
    EXPECT_EQ((*walked)[0].command_preview, "lint --fix");
    // With no matcher the id has an empty field between event and command, hence "::".
    EXPECT_EQ((*walked)[6].id, "user:off:stop::off-stop");

    // The detail of a hook shows where it sits: its definition, switch, event, matcher and action.
    auto detail = get_agent_hook_detail("antigravity", "user", (*walked)[6].id, std::nullopt);
    ASSERT_TRUE(detail) << detail.error();
    // The detail is printed with two-space indentation and keys in alphabetical order, showing the
    // definition as "group" and its switch as "enabled".
    EXPECT_EQ(detail->raw_config, R"({
  "action": {
    "command": "off-stop"
  },
  "enabled": false,
  "event": "Stop",
  "group": "off",
  "matcher": ""
})");
    EXPECT_FALSE(detail->hook.enabled);

    // The catalog sorts by name; the file itself is only read.
    const std::string before = file_text(file);
    auto catalog = list_agent_hooks("antigravity", std::nullopt);
    ASSERT_TRUE(catalog) << catalog.error();
    auto sorted = names(*walked);
    // The cast to unsigned char keeps std::tolower defined for the bytes of the UTF-8 "·", which
    // are negative as plain char.
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // A stable sort keeps walk order among equal names, such as the two "grouped · PreToolUse Hook
    // · Bash" rows.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return lower(a) < lower(b); });
    EXPECT_EQ(names(catalog->hooks), sorted);
    // Listing only reads, so the file text is unchanged.
    EXPECT_EQ(file_text(file), before);
}

TEST_F(AgentHookCatalog, SharedLayoutAgentsListUserHooksBeforeTheProjectsAndFindTheirDetail) {
    const fs::path user = put(home() / ".codex/hooks.json", R"({"hooks": {
        "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "node user-stop.cjs", "timeout": 10}]}],
        "PreToolUse": [{"hooks": [{"type": "command", "command": "node user-pre.cjs"}]}]}})");
    const fs::path workspace = put(fs::canonical(project()) / ".codex/hooks.json", R"({"hooks": {
        "Stop": [{"hooks": [{"type": "command", "command": "node project-stop.cjs"}]}]}})");
    auto catalog = list_agent_hooks("codex", project_arg());
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->hooks.size(), 3u);
    // "PreToolUse Hook" sorts first, and the two equal "Stop Hook" names keep the user scope ahead
    // of the workspace.
    EXPECT_EQ(names(catalog->hooks), (std::vector<std::string>{"PreToolUse Hook", "Stop Hook", "Stop Hook"}));
    EXPECT_EQ(catalog->hooks[1].scope, "user") << "equal names keep user hooks first";
    EXPECT_EQ(catalog->hooks[2].scope, "workspace");
    EXPECT_EQ(catalog->hooks[2].config_path, display_path(workspace));
    for (const auto& hook : catalog->hooks) EXPECT_EQ(hook.agent, "codex");
    EXPECT_EQ(catalog->user_config_path, display_path(user));
    EXPECT_EQ(catalog->workspace_config_path, display_path(workspace));

    // The id is scope, lower-cased event, empty matcher and command; the matcher "" in the file
    // and a missing matcher give the same id.
    auto detail = get_agent_hook_detail("codex", "user", "user:stop::node user-stop.cjs", std::nullopt);
    ASSERT_TRUE(detail) << detail.error();
    // In the shared layout the detail has no "group" or "enabled", only the event, matcher and the
    // hook object as written.
    EXPECT_EQ(detail->raw_config, R"({
  "action": {
    "command": "node user-stop.cjs",
    "timeout": 10,
    "type": "command"
  },
  "event": "Stop",
  "matcher": ""
})");
    // Another scope's id, and a project scope without a project.
    EXPECT_EQ(error_of(get_agent_hook_detail("codex", "workspace", "user:stop::node user-stop.cjs", project_arg())),
              "未找到 Hook 详情");
    // A project scope without a project gives the no-project text, even though the id itself is
    // valid.
    EXPECT_EQ(error_of(get_agent_hook_detail("codex", "workspace", "workspace:stop::node project-stop.cjs", std::nullopt)),
              "当前未打开项目，无法读取项目级 Codex Hook 配置");
    // A root without hooks, or not an object, lists nothing.
    put(home() / ".qoder-cn/settings.json", "[1, 2]");
    // For these agents a root that is not an object lists nothing, while Antigravity's reader
    // rejects it.
    auto qoder = list_agent_hooks("qoder", std::nullopt);
    ASSERT_TRUE(qoder) << qoder.error();
    EXPECT_TRUE(qoder->hooks.empty());
}

// Each case leaves the file in a state that cannot be read and expects the collect and the list to
// fail with the case's prefix.
TEST_F(AgentHookCatalog, FilesThatCannotBeReadFailTheListAndStayAsTheyAre) {
    struct Case {
        std::string agent;
        std::string scope;
        fs::path file;
        std::string content;  // empty: a folder at the file's place
        std::string error_prefix;
    };
    // The resolved project folder, so the workspace file is created where the catalog looks.
    const fs::path p = fs::canonical(project());
    const Case cases[] = {
        {"antigravity", "user", home() / ".gemini/config/hooks.json", "{ not json", "解析配置文件失败: "},
        {"antigravity", "user", home() / ".gemini/config/hooks.json", "[]", "Antigravity hooks.json 的根节点必须是对象"},
        {"antigravity", "workspace", p / ".agents/hooks.json", "\"text\"", "Antigravity hooks.json 的根节点必须是对象"},
        {"codex", "workspace", p / ".codex/hooks.json", "", "读取配置文件失败: "},
        {"codex", "user", home() / ".codex/hooks.json", "", "读取配置文件失败: "},
        {"qoder", "user", home() / ".qoder-cn/settings.json", "{\"hooks\": {}", "解析配置文件失败: "},
        {"claude", "workspace", p / ".claude/settings.json", "{\"a\": \"\xff\"}", "读取配置文件失败: "},
        {"opencode", "user", home() / ".config/opencode/plugins/mivora-status.js", "", "读取 OpenCode Plugin 失败: "},
        {"pi", "workspace", p / ".pi/extensions/mivora-agent-status.js", "", "读取 Pi 状态扩展失败: "},
        {"pi", "user", home() / ".pi/agent/extensions/mivora-agent-status.js", "// \xc3\x28",
         "读取 Pi 状态扩展失败: the file is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent + " " + c.file.string() + " " + c.content);
        // A folder at the file's place makes reading fail without any file content.
        if (c.content.empty())
            fs::create_directories(c.file);
        else
            put(c.file, c.content);
        // Collects only the case's scope; both calls receive the project so workspace cases
        // resolve.
        auto collected = collect_agent_hook_infos(c.agent, c.scope, project_arg());
        EXPECT_TRUE(error_of(collected).starts_with(c.error_prefix)) << error_of(collected);
        // Either scope's failure fails the whole list.
        auto listed = list_agent_hooks(c.agent, project_arg());
        EXPECT_TRUE(error_of(listed).starts_with(c.error_prefix)) << error_of(listed);
        // Failing must not repair or rewrite anything.
        if (c.content.empty())
            EXPECT_TRUE(fs::is_directory(c.file));
        else
            EXPECT_EQ(file_text(c.file), c.content);
        // Cleared so the next case starts fresh; the first two cases share one path.
        fs::remove_all(c.file);
    }
}

TEST_F(AgentHookCatalog, RepairInstallsOnlyIntoTheUserScope) {
    for (const std::string agent : {"claude", "codex", "qoder", "antigravity", "opencode", "pi"}) {
        // Any scope but "user" is refused before anything is installed, for every agent.
        EXPECT_EQ(error_of(repair_agent_hooks(agent, "workspace", project_arg())),
                  "Mivora 默认 Hook 只允许安装到全局用户配置")
            << agent;
        EXPECT_EQ(error_of(repair_agent_hooks(agent, "global", std::nullopt)),
                  "Mivora 默认 Hook 只允许安装到全局用户配置")
            << agent;
    }
    // Nothing at all was created under HOME or in the project.
    EXPECT_TRUE(files_in_home().empty()) << ::testing::PrintToString(files_in_home());
    EXPECT_TRUE(fs::is_empty(project()));
}

TEST_F(AgentHookCatalog, RepairingOpenCodeListsItsPluginAndQoderItsEvents) {
    // The project argument is accepted here; it only makes the catalog report the workspace path.
    auto opencode = repair_agent_hooks("opencode", "user", project_arg());
    ASSERT_TRUE(opencode) << opencode.error();
    ASSERT_EQ(opencode->hooks.size(), 1u);
    EXPECT_EQ(opencode->hooks[0].name, "Mivora OpenCode Status Plugin");
    EXPECT_EQ(opencode->hooks[0].scope, "user");
    EXPECT_EQ(opencode->hooks[0].timeout, 1200);
    EXPECT_TRUE(opencode->workspace_config_path.has_value());

    // Qoder gets one hook per event, each with the matcher "*" and a command running
    // mivora-agent-hook.cjs.
    auto qoder = repair_agent_hooks("qoder", "user", std::nullopt);
    ASSERT_TRUE(qoder) << qoder.error();
    std::vector<std::string> events;
    for (const auto& hook : qoder->hooks) {
        EXPECT_EQ(hook.agent, "qoder");
        EXPECT_EQ(hook.matcher, "*");
        EXPECT_NE(hook.command.find("mivora-agent-hook.cjs"), std::string::npos) << hook.command;
        events.push_back(hook.event);
    }
    // Sorted because the test does not rely on the order of the repair's records.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"Elicitation", "ElicitationResult", "PermissionDenied",
                                                "PermissionRequest", "PostToolUse", "PostToolUseFailure",
                                                "PreToolUse", "SessionStart", "Stop", "StopFailure",
                                                "UserPromptSubmit"}));
    // Qoder's user settings live in .qoder-cn, not .qoder as in the project.
    EXPECT_EQ(qoder->user_config_path, display_path(home() / ".qoder-cn/settings.json"));

    // Claude's repair is its default set, listed through the same catalog.
    auto claude = repair_agent_hooks("claude", "user", std::nullopt);
    ASSERT_TRUE(claude) << claude.error();
    // A fresh HOME gets Claude's fourteen default hooks.
    EXPECT_EQ(claude->hooks.size(), 14u);
    auto again = list_agent_hooks("claude", std::nullopt);
    ASSERT_TRUE(again) << again.error();
    // Listing afterwards gives the same names in the same order as the repair's answer.
    EXPECT_EQ(names(again->hooks), names(claude->hooks));
}

// In each case a file already holds something the installer will not overwrite: invalid JSON, a
// non-object root, a definition named like Mivora's, or a foreign extension.
TEST_F(AgentHookCatalog, ARepairThatCannotInstallEndsWithTheInstallersTextAndLeavesTheFile) {
    struct Case {
        std::string agent;
        fs::path file;
        std::string content;
        std::string error_part;
    };
    const Case cases[] = {
        {"codex", home() / ".codex/hooks.json", "{\"hooks\": [", "不是有效 JSON"},
        {"qoder", home() / ".qoder-cn/settings.json", "[]", "的根节点必须是对象"},
        {"antigravity", home() / ".gemini/config/hooks.json", R"({"mivora-agent-status": {"Stop": [{"command": "my own"}]}})",
         "Antigravity Hook 名称 mivora-agent-status 已被用户配置占用"},
        {"pi", home() / ".pi/agent/extensions/mivora-agent-status.js", "// my own extension\n", "Pi 扩展路径已被其他文件占用"},
        {"claude", home() / ".claude/settings.json", "{ not json", "解析配置文件失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        put(c.file, c.content);
        auto repaired = repair_agent_hooks(c.agent, "user", std::nullopt);
        // Checked as a substring because the installer's text may sit after a prefix.
        EXPECT_NE(error_of(repaired).find(c.error_part), std::string::npos) << error_of(repaired);
        // A failed repair leaves the file byte for byte as it was.
        EXPECT_EQ(file_text(c.file), c.content);
    }
}

// The rows run off the main thread and answer the catalog's JSON in its key order.
TEST_F(AgentHookCatalog, CommandsAreAsyncRowsAnsweringTheRecords) {
    ipc::CommandTable table;
    register_agent_hook_commands(table);
    for (const char* name : {"list_agent_hooks", "get_agent_hook_detail", "repair_agent_hooks"}) {
        // find returns null for an unknown name, which ASSERT_NE turns into a failure naming the
        // command.
        const auto* row = table.find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->kind, ipc::CommandKind::Async) << name;
    }
    const fs::path extension = put(home() / ".pi/agent/extensions/mivora-agent-status.js", "// ext\n");
    // dispatch returns true once the command is accepted; the answer arrives later from the task
    // runtime, so probe.wait blocks for it.
    auto call = [&](const std::string& command, json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(nullptr, command, std::move(args), probe);
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait();
    };
    // A null projectPath means no project, so the answer's workspaceConfigPath is null.
    auto listed = call("list_agent_hooks", {{"agent", "pi"}, {"projectPath", nullptr}});
    ASSERT_TRUE(listed.ok) << listed.body;
    const json catalog = json::parse(listed.body);
    std::vector<std::string> keys;
    // Iterating keys in order checks the serialized order, which the JSON comparisons above
    // ignore.
    for (auto it = catalog.begin(); it != catalog.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hooks", "workspaceConfigPath", "userConfigPath"}));
    EXPECT_TRUE(catalog["workspaceConfigPath"].is_null());
    ASSERT_EQ(catalog["hooks"].size(), 1u);
    // Only the detail carries rawConfig; list records leave it out.
    EXPECT_FALSE(catalog["hooks"][0].contains("rawConfig")) << "a list carries no raw configuration";

    auto detail = call("get_agent_hook_detail", {{"agent", "pi"}, {"scope", "user"}, {"id", catalog["hooks"][0]["id"]}});
    ASSERT_TRUE(detail.ok) << detail.body;
    // The detail gives the extension's text as it stands in the file.
    EXPECT_EQ(json::parse(detail.body)["rawConfig"], "// ext\n");

    auto refused = call("repair_agent_hooks", {{"agent", "pi"}, {"scope", "workspace"}, {"projectPath", project().string()}});
    EXPECT_FALSE(refused.ok);
    // A refused command answers with its error text encoded as a JSON string.
    EXPECT_EQ(json::parse(refused.body), "Mivora 默认 Hook 只允许安装到全局用户配置");
    auto missing = call("list_agent_hooks", json::object());
    EXPECT_FALSE(missing.ok);
    // With no agent argument the call fails at argument parsing, naming both the argument and the
    // command.
    EXPECT_NE(missing.body.find("invalid args `agent` for command `list_agent_hooks`"), std::string::npos) << missing.body;
}

}  // namespace
}  // namespace mivora

// Claude's fourteen default hooks over real files in a temporary HOME: installed on a fresh
// machine, repaired without duplicates or needless writes, the former product's entries replaced,
// project settings cleaned, and the written command run by sh as Claude Code runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_catalog/claude_home.hpp"
#include "agents/hook_catalog/claude_hook_catalog.hpp"
#include "agents/hook_scripts/hook_script_runner.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "platform/process.hpp"
#include "support/unprivileged.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_unprivileged;
using testing::file_text;

// The fourteen events in the order default_claude_hook_entries returns them; the first test checks
// them by index.
const std::vector<std::string> kDefaultEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",  "PermissionRequest", "PostToolUse",
    "PostToolUseFailure", "SubagentStart", "SubagentStop", "Stop", "StopFailure",
    "PermissionDenied", "Elicitation", "ElicitationResult", "SessionEnd"};

template <class T>
std::string error_of(const Result<T>& result) {
    // A success becomes a marker that no expected error prefix matches.
    return result ? "<no error>" : result.error();
}

// settings(), script(), claude_dir(), project(), put and read come from ClaudeHome, which also
// provides the temporary home.
class ClaudeDefaultHooks : public testing::ClaudeHome {
protected:
    // The exact default command for one event with this home's script path.
    std::string command(std::string_view event) const { return claude_default_hook_command(script(), event); }
    // How many hook objects of the user's file run `command`, under any event.
    std::size_t count_command(const std::string& wanted) const {
        // Counts over every event and group of the user file, so a duplicate written under another
        // event or group is also seen; a hook without "command" counts as "".
        std::size_t n = 0;
        const json root = read(settings());
        for (const auto& [event, groups] : root["hooks"].items())
            for (const auto& group : groups)
                for (const auto& hook : group["hooks"]) n += hook.value("command", "") == wanted;
        return n;
    }
    // Moves the time an hour back, so that any later rewrite shows as a changed time even where
    // file times are coarse.
    static void age(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - 1h); }
};

TEST_F(ClaudeDefaultHooks, TheEntriesAndTheirCommands) {
    const auto entries = default_claude_hook_entries(script());
    // Each event gets one entry with a five-second timeout.
    ASSERT_EQ(entries.size(), 14u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].event, kDefaultEvents[i]);
        EXPECT_EQ(entries[i].timeout, 5);
    }
    // Only these four tool-related events take the matcher "*"; SessionStart, checked next, has an
    // empty one.
    for (const char* star : {"PreToolUse", "PostToolUse", "PostToolUseFailure", "PermissionDenied"}) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.event == star; });
        EXPECT_EQ(it->matcher, "*") << star;
    }
    EXPECT_EQ(entries[0].matcher, "");

    // An ordinary path comes out exactly as node "<path>" <event>; backslashes are doubled, and the
    // characters sh would still change inside double quotes are escaped too.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/me/.claude/hooks/mivora-hook.cjs", R"(node "/home/me/.claude/hooks/mivora-hook.cjs" sessionstart)"},
        {"/home/my self/.claude/hooks/mivora-hook.cjs", R"(node "/home/my self/.claude/hooks/mivora-hook.cjs" sessionstart)"},
        {R"(/odd\dir/h.cjs)", R"(node "/odd\\dir/h.cjs" sessionstart)"},
        {R"(/a"b/$HOME/`x`/h.cjs)", R"(node "/a\"b/\$HOME/\`x\`/h.cjs" sessionstart)"},
    };
    // The event is written lower-case. Traced: a space needs no escape inside the quotes, a
    // backslash doubles, and ", $ and ` each get a backslash.
    for (const auto& [path, expected] : cases) EXPECT_EQ(claude_default_hook_command(path, "SessionStart"), expected);
}

TEST_F(ClaudeDefaultHooks, AFreshUserGetsTheSettingsFileTheScriptAndAConfiguredStatus) {
    // Checking a fresh home reports not configured and creates no folder.
    auto before = check_claude_hook_status();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->configured);
    EXPECT_EQ(before->hook_command, std::nullopt);
    EXPECT_FALSE(fs::exists(claude_dir()));  // checking writes nothing

    auto status = configure_claude_hook();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->hook_command, command("Stop"));
    EXPECT_TRUE(status->hook_command->ends_with(" stop"));
    EXPECT_EQ(status->config_path, settings().string());
    // Compared as a dumped string, so the key order configured, config_path, hook_command and
    // their snake_case names are fixed.
    EXPECT_EQ(JsonCodec<HookStatus>::write(*status).dump(),
              fmt::format(R"({{"configured":true,"config_path":{},"hook_command":{}}})", json(settings().string()).dump(),
                          json(command("Stop")).dump()));

    // The script file is written with the built-in text.
    EXPECT_EQ(file_text(script()), claude_hook_script_text());
    const json written = read(settings());
    ASSERT_EQ(written["hooks"].size(), 14u);
    for (const auto& event : kDefaultEvents) {
        const auto& groups = written["hooks"][event];
        ASSERT_EQ(groups.size(), 1u) << event;
        // Each event holds one group whose single hook object has exactly command, timeout 5 and
        // type.
        EXPECT_EQ(groups[0]["hooks"], json::parse(fmt::format(R"([{{"command":{},"timeout":5,"type":"command"}}])",
                                                              json(command(event)).dump())))
            << event;
    }
    EXPECT_EQ(written["hooks"]["PreToolUse"][0]["matcher"], "*");
    EXPECT_EQ(written["hooks"]["Stop"][0]["matcher"], "");

    auto after = check_claude_hook_status();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->configured);
    EXPECT_EQ(after->hook_command, status->hook_command);
}

TEST_F(ClaudeDefaultHooks, RepairingAgainChangesNothingAndWritesNothing) {
    // The user's own Stop hook and the unrelated "theme" key must survive the repair.
    put(settings(), R"({"theme":"dark","hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
    auto first = repair_claude_hooks("user", std::nullopt);
    ASSERT_TRUE(first) << first.error();
    // Fifteen records: the fourteen defaults plus the user's "say done".
    EXPECT_EQ(first->hooks.size(), 15u);
    const std::string settled = file_text(settings());
    // Both files are aged so unchanged times below prove that neither was rewritten.
    age(settings());
    age(script());
    const auto settings_time = fs::last_write_time(settings());
    const auto script_time = fs::last_write_time(script());

    auto second = repair_claude_hooks("user", std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->hooks.size(), 15u);
    EXPECT_EQ(file_text(settings()), settled);
    // Not rewritten either: Claude Code reloads a settings file that is touched.
    EXPECT_EQ(fs::last_write_time(settings()), settings_time);
    EXPECT_EQ(fs::last_write_time(script()), script_time);
    EXPECT_EQ(read(settings())["theme"], "dark");
    // The user's hook stays present exactly once, not duplicated by the second repair.
    EXPECT_EQ(count_command("say done"), 1u);

    // An outdated script is brought up to date.
    testing::write_text(script(), "// old\n");
    ASSERT_TRUE(repair_claude_hooks("user", std::nullopt));
    EXPECT_EQ(file_text(script()), claude_hook_script_text());
}

TEST_F(ClaudeDefaultHooks, WhatCountsAsPresent) {
    struct Case {
        const char* name;
        std::string settings;
        std::string command;   // a command to count afterwards
        std::size_t expected;  // how many hooks run it after the repair
        std::size_t hooks;     // hooks in the user file after the repair
    };
    // The default Stop command, against which the cases count.
    const std::string stop = command("Stop");
    // A Mivora command for a different script path, which is not treated as the default.
    const std::string other_path = R"(node "/old/claude/hooks/mivora-hook.cjs" stop)";
    // Traced: a lower-case "stop" key and a command with outer blanks and a blank matcher both
    // count as the default, so nothing is added (one occurrence, fourteen hooks); the matcher "x"
    // or another script path does not, so the default is added beside it (fifteen hooks).
    const Case cases[] = {
        {"the default command under lower-case \"stop\"",
         fmt::format(R"({{"hooks":{{"stop":[{{"hooks":[{{"type":"command","command":{}}}]}}]}}}})", json(stop).dump()), stop,
         1, 14},
        {"the default command with blanks around it",
         fmt::format(R"({{"hooks":{{"Stop":[{{"matcher":" ","hooks":[{{"command":{}}}]}}]}}}})", json("  " + stop + " ").dump()),
         "  " + stop + " ", 1, 14},
        {"the same command under another matcher is another entry",
         fmt::format(R"({{"hooks":{{"Stop":[{{"matcher":"x","hooks":[{{"command":{}}}]}}]}}}})", json(stop).dump()), stop, 2,
         15},
        {"Mivora's hook with another script path stays beside the new one",
         fmt::format(R"({{"hooks":{{"Stop":[{{"hooks":[{{"command":{}}}]}}]}}}})", json(other_path).dump()), other_path, 1,
         15},
    };
    for (const auto& c : cases) {
        // Each case overwrites the previous case's repaired file, so cases do not build on each
        // other.
        put(settings(), c.settings);
        auto catalog = repair_claude_hooks("user", std::nullopt);
        ASSERT_TRUE(catalog) << c.name << ": " << catalog.error();
        EXPECT_EQ(count_command(c.command), c.expected) << c.name;
        EXPECT_EQ(catalog->hooks.size(), c.hooks) << c.name;
        auto status = check_claude_hook_status();
        EXPECT_TRUE(status && status->configured) << c.name;
    }

    // A lower-case "stop" entry makes the set complete for "Stop" before any repair, and gives the
    // Stop command.
    fs::remove_all(claude_dir());
    json all = json::object();
    // Thirteen events under their own names and Stop under "stop", without matchers or timeouts.
    for (const auto& event : kDefaultEvents)
        all["hooks"][event == "Stop" ? "stop" : event] =
            json::array({json{{"hooks", json::array({json{{"command", command(event)}}})}}});
    put(settings(), all.dump());
    // Only checked, never repaired: the lower-case key already completes the set and supplies the
    // reported Stop command.
    auto status = check_claude_hook_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->hook_command, stop);
}

TEST_F(ClaudeDefaultHooks, TheFormerProductsEntriesAreReplaced) {
    // Former hooks are recognized by the former script name, quoted or not; the Stop groups also
    // test a group with an empty "hooks" and one without the key, and Notification is a non-array
    // value.
    put(settings(), R"({"hooks":{
        "PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"node \"/h/.claude/hooks/bravelin-hook.cjs\" pretooluse"}]}],
        "Stop":[{"hooks":[{"command":"node /x/bravelin-hook.cjs stop"},{"command":"say done"}]},
                {"matcher":"keep","hooks":[]},
                {"matcher":"odd"}],
        "Notification":"text"}})");
    // The disabled-list file is removed by the same repair.
    put(claude_dir() / "mivora-hooks-disabled.json", "{}");
    auto catalog = repair_claude_hooks("user", std::nullopt);
    ASSERT_TRUE(catalog) << catalog.error();
    const json hooks = read(settings())["hooks"];
    // The group that held only the former hook is gone; the default group takes its place.
    ASSERT_EQ(hooks["PreToolUse"].size(), 1u);
    EXPECT_EQ(hooks["PreToolUse"][0]["hooks"][0]["command"], command("PreToolUse"));
    // A user's hook beside a former one stays; groups with an empty "hooks" go, those without stay.
    EXPECT_EQ(hooks["Stop"], json::parse(fmt::format(R"([{{"hooks":[{{"command":"say done"}}]}},{{"matcher":"odd"}},
        {{"hooks":[{{"command":{},"timeout":5,"type":"command"}}],"matcher":""}}])", json(command("Stop")).dump())));
    // An event value that is not an array is kept as it is.
    EXPECT_EQ(hooks["Notification"], "text");
    // No trace of the former script name remains anywhere in the file.
    EXPECT_EQ(file_text(settings()).find("bravelin"), std::string::npos);
    EXPECT_FALSE(fs::exists(claude_dir() / "mivora-hooks-disabled.json"));
}

TEST_F(ClaudeDefaultHooks, ADeletedDefaultIsReportedAndRestored) {
    ASSERT_TRUE(configure_claude_hook());
    // The id is built from scope, event, matcher and command, the same shape the catalog gives.
    const std::string id = format_hook_id("user", "PreToolUse", "*", command("PreToolUse"));
    ASSERT_TRUE(delete_claude_hook("user", id, std::nullopt));
    auto broken = check_claude_hook_status();
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->configured);
    // With one default missing the status is not configured, yet still reports the Stop command.
    EXPECT_EQ(broken->hook_command, command("Stop"));

    auto restored = configure_claude_hook();
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(restored->configured);
    // Configuring again restores the deleted default exactly once.
    EXPECT_EQ(count_command(command("PreToolUse")), 1u);
}

TEST_F(ClaudeDefaultHooks, OnlyTheUserScopeTakesDefaults) {
    // Scope names are matched exactly, so an empty or capitalized scope is refused like
    // "workspace".
    for (const char* scope : {"workspace", "", "User"}) {
        auto refused = repair_claude_hooks(scope, project().string());
        ASSERT_FALSE(refused) << scope;
        EXPECT_EQ(refused.error(), kUserScopeOnlyError);
    }
    // The refusal happens before either folder is created.
    EXPECT_FALSE(fs::exists(claude_dir()));
    EXPECT_FALSE(fs::exists(project() / ".claude"));

    // With a project the catalog also lists the project's hooks, but none is written there.
    put(project_settings(), R"({"hooks":{"Stop":[{"hooks":[{"command":"say"}]}]}})");
    auto catalog = repair_claude_hooks("user", project().string());
    ASSERT_TRUE(catalog) << catalog.error();
    // Fourteen user defaults plus the project's one hook; the project file itself is not changed.
    EXPECT_EQ(catalog->hooks.size(), 15u);
    EXPECT_TRUE(catalog->workspace_config_path.has_value());
    EXPECT_EQ(read(project_settings()), json::parse(R"({"hooks":{"Stop":[{"hooks":[{"command":"say"}]}]}})"));
}

TEST_F(ClaudeDefaultHooks, MigrationTakesMivorasEntriesOutOfTheProject) {
    // An empty or blank project path is refused before anything is read or written.
    for (const char* blank : {"", "   ", "\t"})
        EXPECT_EQ(migrate_workspace_claude_hooks(blank).error(), kNoProjectToMigrateError) << blank;
    EXPECT_FALSE(fs::exists(claude_dir()));

    // No entries of Mivora: the project file is left unwritten (an empty event and all), the user's
    // file is still repaired.
    const std::string untouched = R"({"hooks":{"Stop":[{"hooks":[{"command":"say"}]}],"Empty":[]},"b":1,"a":2})";
    put(project_settings(), untouched);
    auto none = migrate_workspace_claude_hooks(project().string());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->removed_count, 0);
    EXPECT_EQ(file_text(project_settings()), untouched);
    EXPECT_TRUE(check_claude_hook_status()->configured);
    // The user file is still repaired: fourteen defaults plus the project's one hook.
    EXPECT_EQ(none->catalog.hooks.size(), 15u);

    // Three Mivora entries: a mivora-hook command under Stop and SessionEnd, and a former-product
    // command under PreToolUse beside the user's "lint".
    put(project_settings(), R"({"b":1,"hooks":{
        "Stop":[{"hooks":[{"command":"node \"/p/.claude/hooks/mivora-hook.cjs\" stop"}]},{"hooks":[{"command":"say"}]}],
        "PreToolUse":[{"matcher":"*","hooks":[{"command":"node /q/bravelin-hook.cjs pretooluse"},{"command":"lint"}]}],
        "SessionEnd":[{"hooks":[{"command":"node mivora-hook.cjs sessionend"}]},{"hooks":[]}],
        "Empty":[],
        "Odd":[{"matcher":"x"}],
        "Text":"t"}})");
    put(project() / ".claude" / "mivora-hooks-disabled.json", "{}");
    auto moved = migrate_workspace_claude_hooks(project().string());
    ASSERT_TRUE(moved) << moved.error();
    // Traced: the three entries are removed, groups left without hooks go, and events left empty
    // go with them, hence no SessionEnd or Empty; "Odd", without a hooks array, and the text value
    // are kept.
    EXPECT_EQ(moved->removed_count, 3);
    EXPECT_EQ(read(project_settings()), json::parse(R"({"b":1,"hooks":{
        "Odd":[{"matcher":"x"}],
        "PreToolUse":[{"hooks":[{"command":"lint"}],"matcher":"*"}],
        "Stop":[{"hooks":[{"command":"say"}]}],
        "Text":"t"}})"));
    EXPECT_FALSE(fs::exists(project() / ".claude" / "mivora-hooks-disabled.json"));
    const auto workspace = std::count_if(moved->catalog.hooks.begin(), moved->catalog.hooks.end(),
                                         [](const HookInfo& hook) { return hook.scope == "workspace"; });
    // The project keeps two hooks of its own: "lint" and "say".
    EXPECT_EQ(workspace, 2);
    // The first 28 characters cover exactly {"removedCount":3,"catalog":, fixing the key order of
    // the serialized result.
    EXPECT_EQ(JsonCodec<WorkspaceHookMigrationResult>::write(*moved).dump().substr(0, 28), R"({"removedCount":3,"catalog":)");
}

TEST_F(ClaudeDefaultHooks, BadFilesStopTheRepairAndStayAsTheyWere) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Invalid and empty text fail at parsing, while bytes that are not UTF-8 fail at reading.
    const Case cases[] = {
        {"not JSON", R"({"hooks": {)", "解析配置文件失败: "},
        {"empty", "", "解析配置文件失败: "},
        {"not UTF-8", "{\"theme\":\"caf\xe9\"}", "读取配置文件失败: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(claude_dir());
        put(settings(), c.text);
        // Repair, configure and check share the same reading step, so each fails with the case's
        // prefix.
        const std::string errors[] = {error_of(repair_claude_hooks("user", std::nullopt)), error_of(configure_claude_hook()),
                                      error_of(check_claude_hook_status())};
        for (const auto& error : errors) EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        EXPECT_EQ(file_text(settings()), c.text) << c.name;
        // The settings are read before the script is written, so a bad file stops the repair
        // before any write.
        EXPECT_FALSE(fs::exists(script())) << c.name;  // stopped before the script was written
    }

    // The wrong types are replaced, as Claude Code could not read them either.
    put(settings(), R"({"hooks":"none"})");
    ASSERT_TRUE(repair_claude_hooks("user", std::nullopt));
    EXPECT_EQ(read(settings())["hooks"].size(), 14u);
    // An event value that is not an array is replaced by an array holding the default group.
    put(settings(), R"({"hooks":{"Stop":{"x":1}}})");
    ASSERT_TRUE(repair_claude_hooks("user", std::nullopt));
    EXPECT_EQ(read(settings())["hooks"]["Stop"].size(), 1u);
    // A root that is not an object is replaced by one holding the hooks.
    put(settings(), R"([1,2])");
    ASSERT_TRUE(repair_claude_hooks("user", std::nullopt));
    EXPECT_EQ(read(settings())["hooks"].size(), 14u);

    // A file where the script's folder should be.
    fs::remove_all(claude_dir());
    put(settings(), "{}");
    // A plain file where the hooks folder belongs makes creating that folder fail.
    put(claude_dir() / "hooks", "x");
    auto no_folder = repair_claude_hooks("user", std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("创建 hook 目录失败: ")) << no_folder.error();
    // The settings file stays "{}", since the failure comes before any settings write.
    EXPECT_EQ(file_text(settings()), "{}");
}

TEST_F(ClaudeDefaultHooks, ReadOnlyFilesAndLinks) {
    const auto searchable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Configured first, so the later calls find the set complete.
    ASSERT_TRUE(configure_claude_hook());
    fs::permissions(claude_dir(), searchable);
    fs::permissions(claude_dir() / "hooks", searchable);
    // Complete already: a read-only settings file and script are fine, since nothing is written.
    fs::permissions(settings(), read_only);
    fs::permissions(script(), read_only);
    // Run through as_unprivileged, since the outcome of these calls depends on the permission
    // bits; nothing needs writing, so the read-only files still succeed.
    auto settled = as_unprivileged([] { return configure_claude_hook(); });
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(settled->configured);

    // Gives a read-only file another content, leaving it read-only.
    const auto replace_read_only = [&](const fs::path& path, const std::string& text) {
        // Owner write is added only for the test's own write, then the file is made read-only
        // again.
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        testing::write_text(path, text);
        fs::permissions(path, read_only);
    };

    // A change to a read-only settings file fails at the write and leaves it.
    replace_read_only(settings(), "{}");
    auto refused = as_unprivileged([] { return repair_claude_hooks("user", std::nullopt); });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入配置文件失败: ")) << refused.error();
    EXPECT_EQ(file_text(settings()), "{}");

    // An outdated read-only script: "写入 hook 脚本失败", the settings untouched.
    replace_read_only(script(), "// old\n");
    auto no_script = as_unprivileged([] { return repair_claude_hooks("user", std::nullopt); });
    ASSERT_FALSE(no_script);
    EXPECT_TRUE(no_script.error().starts_with("写入 hook 脚本失败: ")) << no_script.error();
    // The error text does not contain the script's path.
    EXPECT_EQ(no_script.error().find(script().string()), std::string::npos) << no_script.error();
    EXPECT_EQ(file_text(script()), "// old\n");
    EXPECT_EQ(file_text(settings()), "{}");

    // Settings linked from a dotfile folder are written through the link.
    fs::permissions(settings(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(script(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove(settings());
    const auto real = put(dir_.path() / "dotfiles" / "settings.json", R"({"theme":"dark"})");
    // The settings file becomes a link into a dotfiles folder.
    fs::create_symlink(real, settings());
    ASSERT_TRUE(configure_claude_hook());
    EXPECT_TRUE(fs::is_symlink(settings()));
    // The link stays a link and the defaults land in its target beside the existing theme.
    EXPECT_EQ(read(real)["hooks"].size(), 14u);
    EXPECT_EQ(read(real)["theme"], "dark");

    // A link that leads nowhere is never written through.
    fs::remove(settings());
    // A link whose target does not exist fails at the write, and the target is not created.
    fs::create_symlink(dir_.path() / "gone.json", settings());
    auto dangling = configure_claude_hook();
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().starts_with("写入配置文件失败: ")) << dangling.error();
    EXPECT_FALSE(fs::exists(dir_.path() / "gone.json"));
}

TEST_F(ClaudeDefaultHooks, TheWrittenCommandRunsTheScriptThroughSh) {
    // Without PATH the search falls back to /usr/bin:/bin; without node the test is skipped.
    auto node = platform::resolve_program("node", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    if (!node) GTEST_SKIP() << "node is not installed";
    // The home path must contain a space so the run proves the command's quoting survives sh.
    ASSERT_NE(home().string().find(' '), std::string::npos);
    auto status = configure_claude_hook();
    ASSERT_TRUE(status) << status.error();

    testing::RecordingEndpoint endpoint("token-1");
    // The environment holds only PATH, HOME and the extras, so no Mivora variable leaks in from
    // the test's own process; stdin carries the hook's JSON and the run is limited to 20 seconds.
    const auto run = [&](const std::vector<std::string>& extra_env) {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", *status->hook_command};
        options.cwd = home();
        std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home().string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        options.env = std::move(env);
        options.stdin_mode = platform::Stdio::Pipe;
        platform::RunLimits limits;
        limits.timeout = 20s;
        limits.input = R"({"session_id":"c-1"})";
        return platform::run_captured(options, limits);
    };
    // Without the terminal's variables the script has nowhere to post and ends at once.
    auto quiet = run({});
    ASSERT_TRUE(quiet) << quiet.error().detail;
    EXPECT_EQ(quiet->status.code, 0) << quiet->stderr_bytes;

    // With the ingest variables set, the Stop command posts exactly one record.
    auto posted = run({"MIVORA_INGEST_PORT=" + std::to_string(endpoint.port()), "MIVORA_INGEST_TOKEN=token-1",
                       "MIVORA_SESSION_ID=s-1", "MIVORA_PROJECT_PATH=/work/p"});
    ASSERT_TRUE(posted) << posted.error().detail;
    EXPECT_EQ(posted->status.code, 0) << posted->stderr_bytes;
    const auto records = endpoint.records();
    ASSERT_EQ(records.size(), 1u) << posted->stderr_bytes;
    EXPECT_EQ(records[0]["agent"], "claude");
    EXPECT_EQ(records[0]["state"], "completed");
    // The session id is MIVORA_SESSION_ID's "s-1", not the "c-1" that arrived on stdin.
    EXPECT_EQ(records[0]["session_id"], "s-1");
}

}  // namespace
}  // namespace mivora

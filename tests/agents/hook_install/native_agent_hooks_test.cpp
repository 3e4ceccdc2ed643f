// Antigravity's named hook and status line, the OpenCode plug-in and the Pi extension, installed
// into a temporary HOME: what is ours is replaced, what is the user's is kept or refused.
#include "agents/hook_install/native_agent_hooks.hpp"

#include <gtest/gtest.h>

#include "agents/hook_install/agent_hook_entries.hpp"
#include "agents/hook_install/install_home.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "support/scoped_env.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

using testing::InstallHome;
using testing::ScopedEnv;

// Paths relative to the temporary HOME: the named hooks file, the CLI settings that hold the
// status line, the older settings that installation only cleans, and the saved copy of the user's
// own status line.
constexpr const char* kHooksFile = ".gemini/config/hooks.json";
constexpr const char* kCliSettings = ".gemini/antigravity-cli/settings.json";
constexpr const char* kLegacySettings = ".gemini/settings.json";
constexpr const char* kOriginal = ".mivora/agent-hooks/antigravity-statusline-original.json";

// Runs an installer and returns its status, recording a failure with the installer's error text;
// on failure it returns a default status, so later checks fail on its fields instead of
// dereferencing an empty result.
AgentHookStatus installed(Result<AgentHookStatus> (*install)()) {
    auto status = install();
    EXPECT_TRUE(status) << (status ? "" : status.error());
    return status ? *status : AgentHookStatus{};
}

// ---- Antigravity ------------------------------------------------------------------------------

TEST(AntigravityHookInstall, TheCommandCarriesThePathInHexInsideOneQuotedProgram) {
    // The path travels as hex, so no quote, backslash or non-ASCII byte reaches the shell:
    // "C:\é/x" becomes 43 3a 5c c3a9 2f 78, where é takes its two UTF-8 bytes. The script's name
    // rides in a JS comment inside the single-quoted program, so the command still names the
    // shared script, and the next check shows it counts as managed.
    const std::string command = antigravity_hook_command("C:\\é/x", "Stop");
    EXPECT_EQ(command,
              "node -e 'process.argv.splice(1,0,Buffer.from(\"433a5cc3a92f78\",\"hex\").toString());"
              "require(process.argv[1])/*mivora-agent-hook.cjs*/' antigravity Stop");
    EXPECT_TRUE(is_managed_antigravity_hook(json{{"command", command}}));
    // The status line command is double-quoted instead: the space stays inside the quotes, and the
    // dollar sign is backslash-escaped so that sh does not expand $x.
    EXPECT_EQ(antigravity_status_line_command("/h/my home/$x/mivora-antigravity-statusline.cjs"),
              R"(node "/h/my home/\$x/mivora-antigravity-statusline.cjs")");
}

// A value is managed when some "command" string anywhere in it names the shared hook script, under
// its current or former name and with slashes or backslashes. The name outside a command, a
// non-string command, or a bare string does not count.
TEST(AntigravityHookInstall, OwnershipIsAnyCommandNamingTheSharedScriptAtAnyDepth) {
    struct Case {
        const char* name;
        json value;
        bool managed;
    };
    const Case cases[] = {
        {"deep in arrays and objects", json{{"Stop", {{{"x", {{{"command", "node /h/mivora-agent-hook.cjs"}}}}}}}}, true},
        {"backslashes", json{{"command", "node C:\\h\\bravelin-agent-hook.cjs antigravity Stop"}}, true},
        {"the Part's unquoted form",
         json{{"PreInvocation",
               {{{"command", "node -e process.argv.splice(1,0,Buffer.from('2f','hex').toString());"
                             "require(process.argv[1])/*mivora-agent-hook.cjs*/ antigravity PreInvocation"}}}}},
         true},
        {"the user's command", json{{"Stop", {{{"command", "notify-send done"}}}}}, false},
        {"the name outside a command", json{{"note", "mivora-agent-hook.cjs"}, {"command", 5}}, false},
        {"a bare text", json("mivora-agent-hook.cjs"), false},
    };
    // Each case is checked on its own, and its name is printed on failure to show which shape was
    // misjudged.
    for (const auto& c : cases) EXPECT_EQ(is_managed_antigravity_hook(c.value), c.managed) << c.name;
}

// A fresh HOME gets one named group with PreInvocation and Stop, each a single command entry with
// a 10 second timeout, plus a status line that stacks with the default one.
TEST(AntigravityHookInstall, AFreshHomeGetsTheNamedHookTheStatusLineAndTheirScripts) {
    InstallHome home;
    const auto status = installed(install_antigravity_hook);
    EXPECT_EQ(status.agent, "antigravity");
    EXPECT_TRUE(status.configured);
    // The reported config path is the hooks file, although the CLI settings file is written too.
    EXPECT_EQ(status.config_path, (home / kHooksFile).string());
    EXPECT_EQ(status.detail,
              "Antigravity CLI 已通过 PreInvocation/Stop 原生 Hook 接入运行、完成和错误状态；官方 Hook 暂无独立权限等待事件");
    EXPECT_FALSE(status.codex_activation);

    const auto script = home / ".mivora/agent-hooks/mivora-agent-hook.cjs";
    const auto status_line = home / ".mivora/agent-hooks/mivora-antigravity-statusline.cjs";
    // Builds the expected single-entry array for an event with the same command builder, so this
    // test follows the quoting checked above.
    auto entry = [&](const char* event) {
        return json::array(
            {json{{"command", antigravity_hook_command(script, event)}, {"timeout", 10}, {"type", "command"}}});
    };
    EXPECT_EQ(home.json_of(kHooksFile),
              (json{{"mivora-agent-status", {{"PreInvocation", entry("PreInvocation")}, {"Stop", entry("Stop")}}}}));
    EXPECT_EQ(home.json_of(kCliSettings),
              (json{{"statusLine",
                     {{"command", antigravity_status_line_command(status_line)},
                      {"enabled", true},
                      {"stack_with_default", true},
                      {"type", "command"}}}}));
    // Both scripts must equal the texts the script module returns, byte for byte.
    EXPECT_EQ(home.text(".mivora/agent-hooks/mivora-antigravity-statusline.cjs"), antigravity_statusline_script_text());
    EXPECT_EQ(home.text(".mivora/agent-hooks/mivora-agent-hook.cjs"), agent_hook_script_text());
    // With no earlier status line there is nothing to save. The older settings file is never
    // created when it is absent.
    EXPECT_FALSE(fs::exists(home / kOriginal));
    EXPECT_FALSE(fs::exists(home / kLegacySettings));  // only ever cleaned
}

TEST(AntigravityHookInstall, FormerHooksAreReplacedAndTheUsersAreKeptOrRefused) {
    InstallHome home;
    const json user_hook = {{"Stop", {{{"command", "notify-send done"}, {"type", "command"}}}}};
    const json former = {{"Stop", {{{"command", "node /h/.bravelin/agent-hooks/bravelin-agent-hook.cjs antigravity Stop"}}}}};
    const json outdated = {{"Stop", {{{"command", "node /old/mivora-agent-hook.cjs antigravity Stop"}}}}};
    // Three groups go in: the former product's group running its former script, our group pointing
    // at an outdated path, and a user group under its own name.
    home.put(kHooksFile, json{{"bravelin-agent-status", former}, {"mivora-agent-status", outdated}, {"mine", user_hook}}.dump());
    installed(install_antigravity_hook);
    const json root = home.json_of(kHooksFile);
    // The former group goes because its commands name the former script. The user's group stays as
    // it was. Ours is rewritten with both events and the current script, so "/old/" no longer
    // appears.
    EXPECT_FALSE(root.contains("bravelin-agent-status"));
    EXPECT_EQ(root["mine"], user_hook);
    EXPECT_EQ(root["mivora-agent-status"].size(), 2u);
    EXPECT_TRUE(is_managed_antigravity_hook(root["mivora-agent-status"]));
    EXPECT_EQ(root["mivora-agent-status"].dump().find("/old/"), std::string::npos);

    // The former product's name used by the user for a hook of their own stays.
    home.put(kHooksFile, json{{"bravelin-agent-status", user_hook}}.dump());
    // Here the former group name holds a user command and is kept, because removal depends on the
    // commands and not on the name alone.
    installed(install_antigravity_hook);
    EXPECT_EQ(home.json_of(kHooksFile)["bravelin-agent-status"], user_hook);

    // Our name used by the user: refused, nothing written.
    const std::string occupied = json{{"mivora-agent-status", user_hook}}.dump();
    home.put(kHooksFile, occupied);
    fs::remove(home / kCliSettings);
    // The refusal comes before any write: the hooks file keeps its exact text, and the removed
    // settings file is not recreated, so no status line is installed either.
    auto refused = install_antigravity_hook();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Antigravity Hook 名称 mivora-agent-status 已被用户配置占用");
    EXPECT_EQ(home.text(kHooksFile), occupied);
    EXPECT_FALSE(fs::exists(home / kCliSettings));
}

TEST(AntigravityHookInstall, TheUsersStatusLineIsSavedOnceAndRunsBesideOurs) {
    InstallHome home;
    const json users = {{"type", "command"}, {"command", "~/bin/my-status --short"}};
    home.put(kCliSettings, json{{"statusLine", users}, {"theme", "dark"}}.dump());
    installed(install_antigravity_hook);
    // The user's status line is saved before ours replaces it, pretty-printed with sorted keys, a
    // two-space indent and a trailing newline. Unrelated settings such as the theme stay.
    EXPECT_EQ(home.text(kOriginal), "{\n  \"command\": \"~/bin/my-status --short\",\n  \"type\": \"command\"\n}\n");
    const json settings = home.json_of(kCliSettings);
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_NE(settings["statusLine"]["command"].get<std::string>().find("mivora-antigravity-statusline.cjs"),
              std::string::npos);

    home.age_all();
    const auto before = home.snapshot();
    // A second install with nothing changed leaves the snapshot equal, so the saved original is
    // not overwritten with our own status line.
    installed(install_antigravity_hook);
    EXPECT_EQ(home.snapshot(), before);

    // The user put a status line of their own back: it is the one saved now.
    const json again = {{"type", "command"}, {"command", "other-status"}};
    home.put(kCliSettings, json{{"statusLine", again}}.dump());
    installed(install_antigravity_hook);
    // A status line that is not ours found again replaces the saved one. The two are compared
    // after sorting the keys.
    EXPECT_EQ(home.json_of(kOriginal), sorted_json(again));
}

TEST(AntigravityHookInstall, TheOlderSettingsAreOnlyCleaned) {
    InstallHome home;
    const json user_group = {{"matcher", ""}, {"hooks", {{{"command", "say hi"}, {"type", "command"}}}}};
    const json our_group = {{"matcher", ""}, {"hooks", {{{"command", "node /h/mivora-agent-hook.cjs antigravity"}}}}};
    home.put(kLegacySettings,
             json{{"hooks", {{"BeforeAgent", {our_group, user_group}}, {"AfterTool", {our_group}}, {"Stop", {our_group}}}},
                  {"model", "gemini"}}
                 .dump());
    installed(install_antigravity_hook);
    // Only BeforeAgent and AfterTool are cleaned of our group, and an emptied event stays as an
    // empty array. The Stop group is left as it was, and the rewritten file has sorted keys.
    EXPECT_EQ(home.json_of(kLegacySettings),
              sorted_json(json{{"hooks", {{"AfterTool", json::array()}, {"BeforeAgent", {user_group}}, {"Stop", {our_group}}}},
                               {"model", "gemini"}}));

    // Nothing of ours there: not written at all, its layout kept.
    const std::string clean = R"({"model": "gemini", "hooks": {"BeforeAgent": []}})";
    home.put(kLegacySettings, clean);
    installed(install_antigravity_hook);
    // With nothing of ours present the file is not rewritten, so its key order and spacing survive
    // byte for byte.
    EXPECT_EQ(home.text(kLegacySettings), clean);

    // Damaged: the installation fails after its own files are in place.
    home.put(kLegacySettings, R"({"hooks": []})");
    fs::remove(home / kHooksFile);
    // The installer's own files are written before the older settings are examined. So the hooks
    // file exists even though the install fails on "hooks" being an array, and the damaged file is
    // left untouched.
    auto damaged = install_antigravity_hook();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "Hook 配置中的 hooks 必须是对象");
    EXPECT_TRUE(fs::exists(home / kHooksFile));
    EXPECT_EQ(home.text(kLegacySettings), R"({"hooks": []})");
}

TEST(AntigravityHookInstall, MalformedFilesFailWithTheirErrorAndStayAsTheyWere) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string error;  // {} for the path
    };
    const Case cases[] = {
        {"hooks.json not JSON", kHooksFile, "{", "{} 不是有效 JSON: "},
        {"hooks.json an array", kHooksFile, "[]", "{} 的根节点必须是对象"},
        {"settings.json a number", kCliSettings, "3", "{} 的根节点必须是对象"},
        {"older settings not JSON", kLegacySettings, "hooks = 1", "{} 不是有效 JSON: "},
        {"older settings with an event not an array", kLegacySettings, R"({"hooks":{"AfterAgent":{}}})",
         "Hook 事件 AfterAgent 必须是数组"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, so one case's file cannot affect the next.
        InstallHome().expect_refused(c.file, c.content, c.error, install_antigravity_hook);
    }
}

// ---- OpenCode and Pi --------------------------------------------------------------------------

TEST(OpenCodeHookInstall, ThePluginGoesIntoTheConfigFolderThatOpenCodeReads) {
    InstallHome home;
    // With neither variable set, the plug-in goes under .config/opencode/plugins in HOME.
    const auto status = installed(install_opencode_plugin);
    EXPECT_EQ(status.agent, "opencode");
    EXPECT_EQ(status.config_path, (home / ".config/opencode/plugins/mivora-status.js").string());
    EXPECT_EQ(status.detail, "已通过官方插件事件接入权限回复与工具生命周期，并按 permissionID/callID 关联恢复状态");
    EXPECT_EQ(home.text(".config/opencode/plugins/mivora-status.js"), opencode_status_plugin_text());

    {
        // XDG_CONFIG_HOME moves the folder to <xdg>/opencode/plugins. When OPENCODE_CONFIG_DIR is
        // set as well it wins, with plugins directly under it. The block restores both variables
        // before the blocked case.
        ScopedEnv xdg("XDG_CONFIG_HOME", (home / "xdg").string());
        EXPECT_EQ(installed(install_opencode_plugin).config_path, (home / "xdg/opencode/plugins/mivora-status.js").string());
        ScopedEnv dir("OPENCODE_CONFIG_DIR", (home / "oc").string());
        EXPECT_EQ(installed(install_opencode_plugin).config_path, (home / "oc/plugins/mivora-status.js").string());
    }
    // A plain file named "plugins" makes directory creation fail, and the error starts with the
    // creation-failure text.
    home.put("blocked/plugins", "a file");
    ScopedEnv dir("OPENCODE_CONFIG_DIR", (home / "blocked").string());
    auto blocked = install_opencode_plugin();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("创建 OpenCode 插件目录失败: ")) << blocked.error();
}

TEST(PiHookInstall, OursIsReplacedAndAnyOtherFileAtItsNameIsLeftAlone) {
    InstallHome home;
    const char* file = ".pi/agent/extensions/mivora-agent-status.js";
    // The extension goes to .pi/agent/extensions under HOME.
    const auto status = installed(install_pi_extension);
    EXPECT_EQ(status.agent, "pi");
    EXPECT_EQ(status.config_path, (home / file).string());
    EXPECT_EQ(status.detail, "Pi 生命周期事件已连接任务开始、完成、中断与失败状态");
    EXPECT_EQ(home.text(file), pi_status_extension_text());

    // A file that begins with the extension's marker counts as ours and is overwritten with the
    // current text, whatever follows the marker.
    home.put(file, std::string(kPiStatusExtensionMarker) + "\n// an older version\n");
    installed(install_pi_extension);
    EXPECT_EQ(home.text(file), pi_status_extension_text());

    const std::string foreign = "// someone's own extension\nexport default () => {};\n";
    home.put(file, foreign);
    // A file without the marker is refused, with the path in the error, and its content stays.
    auto refused = install_pi_extension();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pi 扩展路径已被其他文件占用: " + (home / file).string());
    EXPECT_EQ(home.text(file), foreign);

    // One that cannot be read is not overwritten either.
    ScopedEnv dir("PI_CODING_AGENT_DIR", (home / "pi2").string());
    // PI_CODING_AGENT_DIR relocates the extensions folder directly under it. A directory at the
    // file's name cannot be read as text, so the install fails with a read error and the directory
    // is left in place.
    fs::create_directories(home / "pi2/extensions/mivora-agent-status.js");
    auto unreadable = install_pi_extension();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("读取 ")) << unreadable.error();
    EXPECT_TRUE(fs::is_directory(home / "pi2/extensions/mivora-agent-status.js"));
}

}  // namespace
}  // namespace mivora

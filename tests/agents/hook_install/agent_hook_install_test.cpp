// install_agent_status_hook over real files in a temporary HOME: Codex and Qoder, ids that need no
// hook, the lock that serialises every installation, the configuration files it refuses, and the
// command that the interface calls.
#include "agents/hook_install/agent_hook_install.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_install/agent_hook_entries.hpp"
#include "agents/hook_install/agent_hook_install_commands.hpp"
#include "agents/hook_install/codex_hook_config.hpp"
#include "agents/hook_install/install_home.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/random.hpp"
#include "core/task_runtime.hpp"
#include "support/invocation.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

using testing::InstallHome;
using testing::ScopedEnv;

// The five events expected in the codex hooks file, each holding one group of ours with an empty
// matcher.
const char* const kCodexEvents[] = {"UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse", "Stop"};
// The eleven events expected in the qoder settings file; the test checks the hooks object has
// exactly this many members.
const char* const kQoderEvents[] = {"SessionStart",       "UserPromptSubmit", "PreToolUse",        "PermissionRequest",
                                    "PermissionDenied",   "PostToolUse",      "PostToolUseFailure", "Elicitation",
                                    "ElicitationResult", "Stop",             "StopFailure"};

// Where the install is expected to place the shared script under HOME; every expected command
// quotes this path after node.
std::string script_path(const InstallHome& home) {
    return (home / ".mivora/agent-hooks/mivora-agent-hook.cjs").string();
}

// The group the installer writes, with its timeout of 10 and type command, keys listed in sorted
// order.
json group_of(const std::string& command, const std::string& matcher) {
    return json{{"hooks", json::array({json{{"command", command}, {"timeout", 10}, {"type", "command"}}})},
                {"matcher", matcher}};
}

// Hex SHA-256 of the text, used to recompute the codex configuration id from its parts.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return to_hex(digest, sizeof digest);
}

// Records a failed install with its error but returns a default status, so one failure does not
// stop the rest of the test.
AgentHookStatus installed(const std::string& agent) {
    auto status = install_agent_status_hook(agent);
    EXPECT_TRUE(status) << agent << ": " << (status ? "" : status.error());
    return status ? *status : AgentHookStatus{};
}

// ---- Codex ------------------------------------------------------------------------------------

TEST(CodexHookInstall, AFreshHomeGetsOneGroupPerEventAndTheActivationOfWhatWasWritten) {
    InstallHome home;
    // With CODEX_HOME set empty by InstallHome, the codex configuration lands in .codex under
    // HOME.
    const auto status = installed("codex");
    EXPECT_EQ(status.agent, "codex");
    EXPECT_TRUE(status.configured);
    EXPECT_EQ(status.config_path, (home / ".codex/hooks.json").string());
    EXPECT_EQ(status.detail, "Hook 配置已写入；请在 Codex /hooks 中审阅并信任，实际生效以收到回调为准");
    // Only the codex status carries an activation; the qoder status below has none.
    ASSERT_TRUE(status.codex_activation);
    EXPECT_FALSE(status.codex_activation->disabled);

    const std::string command = "node \"" + script_path(home) + "\" codex";
    json expected_hooks = json::object();
    // Each event holds exactly one group of ours with an empty matcher.
    for (const char* event : kCodexEvents) expected_hooks[event] = json::array({group_of(command, "")});
    const json root = home.json_of(".codex/hooks.json");
    EXPECT_EQ(root, sorted_json(json{{"hooks", expected_hooks}}));
    // The file is written with a trailing newline after the closing brace.
    EXPECT_TRUE(home.text(".codex/hooks.json").ends_with("}\n"));
    EXPECT_EQ(home.text(".mivora/agent-hooks/mivora-agent-hook.cjs"), agent_hook_script_text());
    EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));  // only ever cleaned, never created

    // SHA-256 over the home folder, the compact sorted root, config.toml (none) and the script.
    EXPECT_EQ(status.codex_activation->configuration_id,
              sha256_hex((home / ".codex").string() + root.dump() + agent_hook_script_text()));
}

TEST(CodexHookInstall, TheUsersHooksSurviveFormerEntriesGoAndASecondRunChangesNothing) {
    InstallHome home;
    const json user_stop = group_of("afplay done.wav", "");
    const json user_start = group_of("echo started", "startup");
    // SessionStart holds a managed group, though codex no longer installs there; Stop holds a
    // backslashed former-product group; Notify and the top-level $schema belong to the user and
    // must survive.
    home.put(".codex/hooks.json",
             json{{"hooks",
                   {{"SessionStart", {group_of("node /x/.mivora/agent-hooks/mivora-agent-hook.cjs codex", ""), user_start}},
                    {"Stop",
                     {group_of(R"(node "C:\Users\u\.bravelin\agent-hooks\bravelin-agent-hook.cjs" codex)", ""),
                      user_stop}},
                    {"Notify", {user_stop}}}},
                  {"$schema", "https://example.invalid/hooks.json"}}
                 .dump());
    home.put(".codex/config.toml", "model = \"o3\"\n");
    const auto first = installed("codex");
    const json root = home.json_of(".codex/hooks.json");
    const std::string command = "node \"" + script_path(home) + "\" codex";
    // Ours is removed from SessionStart and not added back, leaving only the user's group.
    EXPECT_EQ(root["hooks"]["SessionStart"], json::array({user_start}));
    // The user's group stays first and ours follows it.
    EXPECT_EQ(root["hooks"]["Stop"], json::array({user_stop, group_of(command, "")}));
    EXPECT_EQ(root["hooks"]["Notify"], json::array({user_stop}));
    EXPECT_EQ(root["$schema"], "https://example.invalid/hooks.json");

    home.age_all();
    const auto before = home.snapshot();
    const auto second = installed("codex");
    // Times were set an hour back just before, so any rewrite would show in them.
    EXPECT_EQ(home.snapshot(), before);  // same bytes, same times: nothing was rewritten
    ASSERT_TRUE(first.codex_activation && second.codex_activation);
    // The same inputs give the same configuration id.
    EXPECT_EQ(second.codex_activation->configuration_id, first.codex_activation->configuration_id);

    // What Codex asks the user to trust changed: so does the id.
    home.put(".codex/config.toml", "model = \"o4\"\n");
    const auto changed = installed("codex");
    // config.toml is part of what is hashed, so editing it changes the id.
    EXPECT_NE(changed.codex_activation->configuration_id, first.codex_activation->configuration_id);
    // CODEX_HOME moves the configuration folder, which is hashed too, so both the path and the id
    // change.
    ScopedEnv codex_home("CODEX_HOME", (home / "elsewhere").string());
    const auto moved = installed("codex");
    EXPECT_EQ(moved.config_path, (home / "elsewhere/hooks.json").string());
    EXPECT_NE(moved.codex_activation->configuration_id, changed.codex_activation->configuration_id);
}

TEST(CodexHookInstall, FormerMarkerBlocksLeaveConfigTomlAndNothingElseDoes) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Removal drops the first BEGIN line through the following END line of each spelling, with its
    // line ending; a BEGIN with no END after it, or an END before it, leaves the text as is, and a
    // second block of the same spelling stays.
    const Case cases[] = {
        {"our block and its CR LF", "a = 1\r\n# BEGIN MIVORA AGENT STATUS HOOKS\r\nx = 2\r\n# END MIVORA AGENT STATUS HOOKS\r\nb = 3\r\n",
         "a = 1\r\nb = 3\r\n"},
        {"the former product's block at the end",
         "a = 1\n# BEGIN BRAVELIN AGENT STATUS HOOKS\n[hooks]\n# END BRAVELIN AGENT STATUS HOOKS", "a = 1\n"},
        {"both, and only the first of each",
         "# BEGIN MIVORA AGENT STATUS HOOKS\n# END MIVORA AGENT STATUS HOOKS\n"
         "# BEGIN BRAVELIN AGENT STATUS HOOKS\n# END BRAVELIN AGENT STATUS HOOKS\n"
         "k = 1\n# BEGIN MIVORA AGENT STATUS HOOKS\n# END MIVORA AGENT STATUS HOOKS\n",
         "k = 1\n# BEGIN MIVORA AGENT STATUS HOOKS\n# END MIVORA AGENT STATUS HOOKS\n"},
        {"a BEGIN without an END", "# BEGIN MIVORA AGENT STATUS HOOKS\nk = 1\n",
         "# BEGIN MIVORA AGENT STATUS HOOKS\nk = 1\n"},
        {"an END before the BEGIN only", "# END MIVORA AGENT STATUS HOOKS\n# BEGIN MIVORA AGENT STATUS HOOKS\n",
         "# END MIVORA AGENT STATUS HOOKS\n# BEGIN MIVORA AGENT STATUS HOOKS\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_former_marker_blocks(c.before), c.after) << c.name;

    // In an installation: the block goes and the file is rewritten; a clean file keeps its time.
    InstallHome home;
    home.put(".codex/config.toml", cases[0].before);
    installed("codex");
    // The first case's CR LF text through a real install: config.toml is rewritten without the
    // block.
    EXPECT_EQ(home.text(".codex/config.toml"), cases[0].after);
    home.age_all();
    const auto before = home.snapshot();
    installed("codex");
    // The second install finds no block, so config.toml and everything else keep their times.
    EXPECT_EQ(home.snapshot(), before);
}

TEST(CodexHookInstall, HooksAreDisabledOnlyByAFalseFeatureFlag) {
    struct Case {
        const char* toml;
        bool disabled;
    };
    // A hooks key under features decides alone, and only a false value disables, even with
    // codex_hooks false; without hooks, codex_hooks false disables. An inline features table
    // counts, while a non-table features or hooks in another table does not.
    const Case cases[] = {
        {"", false},
        {"[features]\nhooks = false\n", true},
        {"[features]\ncodex_hooks = false\n", true},
        {"[features]\nhooks = true\ncodex_hooks = false\n", false},
        {"[features]\nhooks = \"false\"\ncodex_hooks = false\n", false},  // any other hooks value decides
        {"[features]\ncodex_hooks = true\n", false},
        {"features = { hooks = false }\n", true},
        {"features = 1\n", false},
        {"[other]\nhooks = false\n", false},
    };
    for (const auto& c : cases) {
        auto disabled = codex_hooks_disabled(c.toml);
        // Every case must parse; only text that is not TOML fails.
        ASSERT_TRUE(disabled) << c.toml << ": " << disabled.error();
        EXPECT_EQ(*disabled, c.disabled) << c.toml;
    }

    // Through an installation, and a file that is not TOML: the parser's message, after hooks.json.
    InstallHome home;
    home.put(".codex/config.toml", "[features]\nhooks = false\n");
    // The disabled flag reaches the status's activation.
    EXPECT_TRUE(installed("codex").codex_activation->disabled);
    // The missing closing bracket makes config.toml unparsable.
    home.put(".codex/config.toml", "[features\nhooks = false\n");
    // hooks.json is removed first, so finding it again shows it was written before config.toml
    // failed to parse.
    fs::remove(home / ".codex/hooks.json");
    auto broken = install_agent_status_hook("codex");
    ASSERT_FALSE(broken);
    // The error is the TOML parser's message, which names the line.
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
    EXPECT_TRUE(fs::exists(home / ".codex/hooks.json"));
}

// ---- Qoder ------------------------------------------------------------------------------------

TEST(QoderHookInstall, ElevenEventsWithTheStarMatcherBesideTheUsersSettings) {
    InstallHome home;
    // The user's Stop group already uses the star matcher, and theme is a member outside hooks.
    home.put(".qoder-cn/settings.json", R"({"theme":"dark","hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"say hi"}]}]}})");
    const auto status = installed("qoder");
    EXPECT_EQ(status.agent, "qoder");
    EXPECT_TRUE(status.configured);
    EXPECT_EQ(status.config_path, (home / ".qoder-cn/settings.json").string());
    EXPECT_EQ(status.detail,
              "Qoder CLI status is connected through its native lifecycle, permission, elicitation, stop, and failure "
              "hooks.");
    EXPECT_FALSE(status.codex_activation);

    const json root = home.json_of(".qoder-cn/settings.json");
    EXPECT_EQ(root["theme"], "dark");
    // Ours for qoder uses the "*" matcher and the qoder id after the quoted script path.
    const json ours = group_of("node \"" + script_path(home) + "\" qoder", "*");
    // Exactly eleven events, so nothing beyond the expected list is added.
    EXPECT_EQ(root["hooks"].size(), std::size(kQoderEvents));
    for (const char* event : kQoderEvents) EXPECT_EQ(root["hooks"][event].back(), ours) << event;
    // The user's star-matcher group is not taken for ours: Stop holds it and ours.
    EXPECT_EQ(root["hooks"]["Stop"].size(), 2u);
}

// ---- every agent ------------------------------------------------------------------------------

TEST(AgentHookInstall, AnIdThatNeedsNoHookTouchesNothing) {
    // Ids are matched exactly: a different case, an empty id, an id needing no hook or a trailing
    // space all take the no-hook path.
    for (const std::string id : {"Codex", "CLAUDE", "", "powershell", "codex "}) {
        InstallHome home;
        const auto status = installed(id);
        EXPECT_EQ(status.agent, id);
        EXPECT_FALSE(status.configured);
        EXPECT_EQ(status.config_path, "");
        EXPECT_EQ(status.detail, "该终端类型不需要 Agent 状态 Hook");
        EXPECT_FALSE(status.codex_activation);
        // Nothing is created under HOME for such ids.
        EXPECT_TRUE(fs::is_empty(home.home())) << id;
    }
}

TEST(AgentHookInstall, ClaudesDefaultHookStatusIsReportedWithoutDetail) {
    // Only the first two fields of HookStatus reach the answer, which has a null detail and no
    // codex activation; keys come out in the declared order.
    const auto status = claude_agent_hook_status(HookStatus{true, "/h/.claude/settings.json", "node x stop"});
    EXPECT_EQ(write_json_of(status).dump(),
              R"({"agent":"claude","configured":true,"configPath":"/h/.claude/settings.json","detail":null,"codexActivation":null})");
}

TEST(AgentHookInstall, TheOtherFiveAgentsConvergeAndAreNotRewrittenOnTheNextRun) {
    InstallHome home;
    // The first run installs each of the five agents once.
    for (const char* agent : {"codex", "qoder", "antigravity", "opencode", "pi"}) installed(agent);
    home.age_all();
    const auto before = home.snapshot();
    EXPECT_GE(before.size(), 8u);
    // A second run in reverse order must rewrite nothing; the snapshot of at least eight files
    // shows more than the two hook configurations were compared.
    for (const char* agent : {"pi", "opencode", "antigravity", "qoder", "codex"}) installed(agent);
    EXPECT_EQ(home.snapshot(), before);
}

TEST(AgentHookInstall, ConcurrentInstallationsRunOneAtATime) {
    InstallHome home;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Six threads alternate between qoder (even i) and codex (odd i); each event ending with
    // exactly one group shows no two installs interleaved their read and write of the same file.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            if (!install_agent_status_hook(i % 2 ? "codex" : "qoder")) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    for (const char* file : {".codex/hooks.json", ".qoder-cn/settings.json"})
        for (const auto& [event, groups] : home.json_of(file)["hooks"].items()) EXPECT_EQ(groups.size(), 1u) << event;
}

TEST(AgentHookInstall, AnInstallationThatThrowsBreaksTheLockForEveryLaterOne) {
    AgentHookInstallLock lock;  // not the process-wide one, which the other tests go on using
    std::atomic<bool> inside{false};
    // The step throws; run catches it and returns an error made of a fixed prefix and the
    // exception's message.
    auto ran = lock.run<AgentHookStatus>([&]() -> Result<AgentHookStatus> {
        inside = true;
        throw std::runtime_error("disk on fire");
    });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Agent Hook 安装失败: disk on fire");
    EXPECT_TRUE(inside);
    inside = false;
    // After the throw the lock refuses the next step with its own error and does not run it.
    auto later = lock.run<AgentHookStatus>([&]() -> Result<AgentHookStatus> {
        inside = true;
        return AgentHookStatus{};
    });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "Agent Hook 安装锁不可用");
    EXPECT_FALSE(inside);  // the step did not run
    // A failure that is a value does not break it.
    AgentHookInstallLock sound;
    EXPECT_FALSE(sound.run<int>([] { return Result<int>(fail("no")); }));
    // A step that returns a failure leaves this lock usable, so the next step's value 7 comes
    // through.
    EXPECT_EQ(sound.run<int>([] { return Result<int>(7); }), 7);
}

// ---- files the installer refuses ----------------------------------------------------------------

TEST(AgentHookInstall, MalformedOrUnwritableFilesFailWithTheirErrorAndStayAsTheyWere) {
    struct Case {
        const char* name;
        const char* agent;
        const char* file;
        std::string content;
        std::string error;  // with {} for the file's path
    };
    // Only the start of each error is checked, since what follows is the parser's or reader's
    // message. Invalid JSON, an empty file and TOML share one error, and a non-object root names
    // the file; SessionStart is checked for codex too, since installing cleans that former event.
    const Case cases[] = {
        {"not JSON", "codex", ".codex/hooks.json", "{\"hooks\": {", "{} 不是有效 JSON: "},
        {"empty", "qoder", ".qoder-cn/settings.json", "", "{} 不是有效 JSON: "},
        {"TOML in a JSON file", "codex", ".codex/hooks.json", "[hooks]\nStop = 1\n", "{} 不是有效 JSON: "},
        {"root an array", "qoder", ".qoder-cn/settings.json", "[]", "{} 的根节点必须是对象"},
        {"root a text", "codex", ".codex/hooks.json", "\"hooks\"", "{} 的根节点必须是对象"},
        {"hooks an array", "codex", ".codex/hooks.json", R"({"hooks":[]})", "Hook 配置中的 hooks 必须是对象"},
        {"an event not an array", "qoder", ".qoder-cn/settings.json", R"({"hooks":{"Stop":{"command":"x"}}})",
         "Hook 事件 Stop 必须是数组"},
        {"former event not an array", "codex", ".codex/hooks.json", R"({"hooks":{"SessionStart":"x"}})",
         "Hook 事件 SessionStart 必须是数组"},
        {"not UTF-8", "qoder", ".qoder-cn/settings.json", "{\"a\":\"caf\xe9\"}", "读取 {} 失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh InstallHome per case; expect_refused also checks that the file still holds its
        // original bytes.
        InstallHome().expect_refused(c.file, c.content, c.error, [&] { return install_agent_status_hook(c.agent); });
    }
}

TEST(AgentHookInstall, LinksAreWrittenThroughOnlyWhenTheyLeadToAFile) {
    InstallHome home;
    // A dotfile manager's link: the target is edited, the link stays.
    const auto target = home.put("dotfiles/codex-hooks.json", R"({"hooks":{}})");
    fs::create_directories(home / ".codex");
    // hooks.json is a link to the dotfiles target.
    fs::create_symlink(target, home / ".codex/hooks.json");
    installed("codex");
    EXPECT_TRUE(fs::is_symlink(home / ".codex/hooks.json"));
    // The link remains a link, and the target now holds the five codex events.
    EXPECT_EQ(home.json_of("dotfiles/codex-hooks.json")["hooks"].size(), 5u);

    // A link that leads nowhere reads as no file but is never written through.
    fs::create_directories(home / ".qoder-cn");
    // The link leads into a folder that does not exist.
    fs::create_symlink(home / "gone/settings.json", home / ".qoder-cn/settings.json");
    auto dangling = install_agent_status_hook("qoder");
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().starts_with("写入 " + (home / ".qoder-cn/settings.json").string() + " 失败: "))
        << dangling.error();
    // The install fails when it writes, and the missing folder is not created.
    EXPECT_FALSE(fs::exists(home / "gone"));

    // A folder where the file should be.
    fs::create_directories(home / ".codex2/hooks.json");
    // CODEX_HOME points at the folder holding a folder named hooks.json.
    ScopedEnv codex_home("CODEX_HOME", (home / ".codex2").string());
    auto folder = install_agent_status_hook("codex");
    ASSERT_FALSE(folder);
    // A folder where the file should be fails while reading, before any write.
    EXPECT_TRUE(folder.error().starts_with("读取 ")) << folder.error();
}

TEST(AgentHookInstall, AReadOnlyFileThatMustChangeFailsAndOneThatNeedNotIsFine) {
    InstallHome home;
    installed("codex");  // the script is in place, so only the hooks file is written below
    // A user file with an empty Stop array, which the install must change.
    const std::string user = R"({"hooks":{"Stop":[]}})";
    const auto path = home.put(".codex/hooks.json", user);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto status = testing::as_unprivileged([] { return install_agent_status_hook("codex"); });
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("写入 " + path.string() + " 失败: ")) << status.error();
    // The failed write leaves the user's text in place.
    EXPECT_EQ(home.text(".codex/hooks.json"), user);

    // Once it holds our entries it needs no write, read-only or not.
    fs::permissions(path, fs::perms::owner_all);
    installed("codex");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The earlier install already holds our entries, so this run finds nothing to change and
    // succeeds without writing.
    EXPECT_TRUE(testing::as_unprivileged([] { return install_agent_status_hook("codex"); }));
}

// ---- the command ------------------------------------------------------------------------------

class EnsureAgentStatusHook : public ::testing::Test {
protected:
    // Registers the install commands into this fixture's own table.
    EnsureAgentStatusHook() { register_agent_hook_install_commands(table); }

    // Dispatches the named command with args on the shared task runtime and waits for the answer
    // the probe records; dispatch must accept the invocation even when the args are bad, since
    // that error comes back in the answer.
    testing::RecordedAnswer call(json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(nullptr, "ensure_agent_status_hook", std::move(args), probe);
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait();
    }

    // Declared before the table, so HOME points at the temporary folder for every call the fixture
    // makes.
    InstallHome home;
    ipc::CommandTable table;
};

TEST_F(EnsureAgentStatusHook, AnswersTheStatusWithItsKeysInOrder) {
    auto codex = call({{"agentId", "codex"}});
    ASSERT_TRUE(codex.ok) << codex.body;
    const json value = json::parse(codex.body);
    EXPECT_EQ(value["agent"], "codex");
    EXPECT_EQ(value["configPath"], (home / ".codex/hooks.json").string());
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // The answer's keys keep the status's declared order.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "configured", "configPath", "detail", "codexActivation"}));
    // disabled comes first inside codexActivation.
    EXPECT_EQ(value["codexActivation"].begin().key(), "disabled");
    // A configuration id is 64 lowercase hex digits, the length of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(value["codexActivation"]["configurationId"].get<std::string>(),
                                 std::regex("[0-9a-f]{64}")));

    auto other = call({{"agentId", "bash"}});
    ASSERT_TRUE(other.ok) << other.body;
    // An id needing no hook is a successful answer with configured false and a null activation.
    EXPECT_EQ(other.body,
              R"({"agent":"bash","configured":false,"configPath":"","detail":"该终端类型不需要 Agent 状态 Hook","codexActivation":null})");
}

TEST_F(EnsureAgentStatusHook, AMissingOrMistypedIdIsTheDispatchersError) {
    // A missing agentId, a number and a differently named member are all rejected by the
    // dispatcher with the same prefix; the body is a JSON string.
    for (const json& args : {json::object(), json{{"agentId", 5}}, json{{"agent", "codex"}}}) {
        auto answer = call(args);
        EXPECT_FALSE(answer.ok) << args.dump();
        EXPECT_TRUE(json::parse(answer.body).get<std::string>().starts_with(
            "invalid args `agentId` for command `ensure_agent_status_hook`: "))
            << answer.body;
    }
    // None of the rejected calls wrote anything under HOME.
    EXPECT_TRUE(fs::is_empty(home.home()));
}

TEST_F(EnsureAgentStatusHook, AnInstallationErrorIsTheAnswer) {
    // A root that is an array makes the installer refuse the file.
    home.put(".qoder-cn/settings.json", "[1]");
    auto answer = call({{"agentId", "qoder"}});
    EXPECT_FALSE(answer.ok);
    // The failed answer's body is the installer's error as a JSON string, naming the file.
    EXPECT_EQ(json::parse(answer.body), (home / ".qoder-cn/settings.json").string() + " 的根节点必须是对象");
}

}  // namespace
}  // namespace mivora

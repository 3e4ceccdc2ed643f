// Mivora's groups in the hooks layout that Codex, Qoder and Claude Code share: exactly one of ours
// per event after the user's own, what earlier versions left removed, everything else kept, and
// malformed files refused before anything is changed.
#include "agents/hook_install/agent_hook_entries.hpp"

#include <gtest/gtest.h>

#include <array>

#include "agents/hook_install/install_home.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

using testing::InstallHome;

// The command every expected group of ours carries; install_agent_hook_entries is handed this
// exact text, so the groups it adds compare equal to ours().
constexpr std::string_view kCommand = R"(node "/home/u/.mivora/agent-hooks/mivora-agent-hook.cjs" codex)";

// The group the installer is expected to add: the given matcher (empty by default, as the installs
// below pass "") and one command hook with kCommand and a timeout of 10.
json ours(std::string_view matcher = "") {
    return json{{"matcher", matcher},
                {"hooks", json::array({json{{"type", "command"}, {"command", kCommand}, {"timeout", 10}}})}};
}
// A group with one command hook and no timeout, used for the user's hooks and for former entries,
// where only the command text decides whether the hook counts as managed.
json group_of(std::string_view command, std::string_view matcher = "") {
    return json{{"matcher", matcher}, {"hooks", json::array({json{{"type", "command"}, {"command", command}}})}};
}
// Its command names no managed script, so every case expects it kept and placed before ours.
const json kUserGroup = group_of("say done");

TEST(AgentHookEntries, OneGroupOfOursPerEventAfterTheUsersWhateverEarlierVersionsLeft) {
    // Stop appears in most inputs and PreToolUse in few, so each case also shows an absent event
    // being created holding ours alone.
    constexpr std::array<std::string_view, 2> kEvents = {"Stop", "PreToolUse"};
    struct Case {
        const char* name;
        json before;
        json after;
    };
    // Each case pairs a starting root with the expected one: managed hooks are removed, groups
    // left with an empty hooks array go, and one group of ours is appended to each listed event,
    // so Stop [backslashed ours, user, former product's] becomes [user, ours] and PreToolUse
    // [ours, ours] becomes [ours].
    const Case cases[] = {
        {"an empty file", json::object(), json{{"hooks", {{"Stop", {ours()}}, {"PreToolUse", {ours()}}}}}},
        {"the user's group stays first, other events and members stay",
         json{{"model", "o3"}, {"hooks", {{"Stop", {kUserGroup}}, {"Notification", {kUserGroup}}}}},
         json{{"model", "o3"},
              {"hooks", {{"Stop", {kUserGroup, ours()}}, {"Notification", {kUserGroup}}, {"PreToolUse", {ours()}}}}}},
        {"ours of an earlier install, the former product's and a backslashed path are replaced",
         json{{"hooks",
               {{"Stop",
                 {group_of(R"(node "C:\Users\u\.mivora\agent-hooks\mivora-agent-hook.cjs" codex)"), kUserGroup,
                  group_of("node /old/.bravelin/agent-hooks/bravelin-agent-hook.cjs codex")}},
                {"PreToolUse", {ours(), ours()}}}}},
         json{{"hooks", {{"Stop", {kUserGroup, ours()}}, {"PreToolUse", {ours()}}}}}},
        {"a group holding ours and the user's keeps the user's hook",
         json{{"hooks",
               {{"Stop",
                 {json{{"matcher", "x"},
                       {"hooks", {{{"command", "node /a/mivora-agent-hook.cjs qoder"}}, {{"command", "say hi"}}}}}}}}}},
         json{{"hooks",
               {{"Stop", {json{{"matcher", "x"}, {"hooks", {{{"command", "say hi"}}}}}, ours()}},
                {"PreToolUse", {ours()}}}}}},
        {"a group with an empty hooks array goes, one without hooks and odd elements stay",
         json{{"hooks", {{"Stop", {json{{"matcher", ""}, {"hooks", json::array()}}, json{{"matcher", "m"}}, 7}}}}},
         json{{"hooks", {{"Stop", {json{{"matcher", "m"}}, 7, ours()}}, {"PreToolUse", {ours()}}}}}},
        {"hooks without a text command are not ours",
         json{{"hooks", {{"Stop", {json{{"hooks", {{{"command", 5}}, {{"args", "mivora-agent-hook.cjs"}}}}}}}}}},
         json{{"hooks",
               {{"Stop", {json{{"hooks", {{{"command", 5}}, {{"args", "mivora-agent-hook.cjs"}}}}}, ours()}},
                {"PreToolUse", {ours()}}}}}},
    };
    for (const auto& c : cases) {
        json root = c.before;
        // The last argument is the matcher of the added groups; empty here, matching ours()'s
        // default.
        ASSERT_TRUE(install_agent_hook_entries(root, kEvents, kCommand, "")) << c.name;
        // sorted_json on both sides makes the comparison ignore key order; the indented dump shows
        // the actual root when it fails.
        EXPECT_EQ(sorted_json(root), sorted_json(c.after)) << c.name << "\n" << root.dump(1);
        // Again: nothing moves.
        json again = root;
        ASSERT_TRUE(install_agent_hook_entries(again, kEvents, kCommand, ""));
        // Compared without sorting, so a second install must keep the exact order and content the
        // first one produced.
        EXPECT_EQ(again, root) << c.name;
    }
}

TEST(AgentHookEntries, MalformedRootsAreRefusedBeforeAnythingChanges) {
    // PreToolUse comes first so that the last case has a valid event before the malformed one and
    // still expects the error.
    constexpr std::array<std::string_view, 2> kEvents = {"PreToolUse", "Stop"};
    struct Case {
        const char* name;
        json root;
        std::string install_error;
        std::string remove_error;  // empty: removal has nothing to refuse
    };
    const Case cases[] = {
        {"root an array", json::array(), "Hook 配置根节点必须是对象", ""},
        {"hooks an array", json{{"hooks", json::array()}}, "Hook 配置中的 hooks 必须是对象",
         "Hook 配置中的 hooks 必须是对象"},
        {"hooks null", json{{"hooks", nullptr}}, "Hook 配置中的 hooks 必须是对象", "Hook 配置中的 hooks 必须是对象"},
        {"an event an object, after a good one", json{{"hooks", {{"PreToolUse", {ours()}}, {"Stop", {{"a", 1}}}}}},
         "Hook 事件 Stop 必须是数组", "Hook 事件 Stop 必须是数组"},
    };
    for (const auto& c : cases) {
        json root = c.root;
        // A "*" matcher is passed; the refusal does not depend on it.
        auto installed = install_agent_hook_entries(root, kEvents, kCommand, "*");
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.install_error) << c.name;
        json removed_root = c.root;
        // Removal checks the hooks member and event arrays the same way, but a root that is an
        // array is accepted by it with nothing to remove, as the first case's empty remove_error
        // expects.
        auto removed = remove_managed_hook_events(removed_root, kEvents);
        if (c.remove_error.empty()) {
            EXPECT_TRUE(removed) << c.name;
        } else {
            ASSERT_FALSE(removed) << c.name;
            EXPECT_EQ(removed.error(), c.remove_error) << c.name;
        }
    }
}

TEST(AgentHookEntries, RemovingEventsLeavesTheUsersGroupsAndAnEmptyArray) {
    // Missing is not in the root; removing it succeeds and adds nothing.
    constexpr std::array<std::string_view, 2> kFormer = {"SessionStart", "Missing"};
    json root = {{"hooks", {{"SessionStart", {ours()}}, {"Stop", {ours()}}}}};
    ASSERT_TRUE(remove_managed_hook_events(root, kFormer));
    // The emptied SessionStart stays as an empty array rather than being erased, while Stop, not
    // listed, keeps ours.
    EXPECT_EQ(root, (json{{"hooks", {{"SessionStart", json::array()}, {"Stop", {ours()}}}}}));
    json user = {{"hooks", {{"SessionStart", {kUserGroup, ours()}}}}};
    ASSERT_TRUE(remove_managed_hook_events(user, kFormer));
    EXPECT_EQ(user, (json{{"hooks", {{"SessionStart", {kUserGroup}}}}}));
    json none = {{"other", 1}};
    ASSERT_TRUE(remove_managed_hook_events(none, kFormer));
    // A root without a hooks member is left as it was, with no hooks object added.
    EXPECT_EQ(none, (json{{"other", 1}}));
}

TEST(AgentHookEntries, OwnershipIsTheScriptNameOrTheFormerProductsSpelling) {
    struct Case {
        std::string text;
        bool managed;
    };
    // The managed name must be the script's file name: a backslashed directory and the former
    // product's spelling match, while the other hook script, a .js file and an empty text do not.
    const Case cases[] = {
        {"node /h/.mivora/agent-hooks/mivora-agent-hook.cjs codex", true},
        {"node /h/.bravelin/agent-hooks/bravelin-agent-hook.cjs codex", true},
        {"node C:\\h\\agent-hooks\\mivora-agent-hook.cjs codex", true},
        {"node /h/mivora-hook.cjs stop", false},  // Claude's script: not the shared one
        {"node /h/mivora-agent-hook.js codex", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_managed_agent_hook(json{{"command", c.text}}), c.managed) << c.text;
        // is_managed_agent_hook reads the hook's command member and gives the same answer as
        // checking that text directly with contains_managed_name.
        EXPECT_EQ(contains_managed_name(c.text, "mivora-agent-hook.cjs"), c.managed) << c.text;
    }
    // A hook without a command member, or one that is a bare string, is not managed even though
    // its text holds the name.
    EXPECT_FALSE(is_managed_agent_hook(json{{"cmd", "mivora-agent-hook.cjs"}}));
    EXPECT_FALSE(is_managed_agent_hook(json("mivora-agent-hook.cjs")));
    // A hooks member that is not an array counts as having hooks, while an empty array does not;
    // this matches the case above where a group without hooks stays and one with an empty array
    // goes.
    EXPECT_TRUE(hook_group_has_hooks(json{{"hooks", "not an array"}}));
    EXPECT_FALSE(hook_group_has_hooks(json{{"hooks", json::array()}}));
    // The former spelling replaces the product prefix of the name, here a status name rather than
    // the hook script.
    EXPECT_EQ(former_product_name("mivora-agent-status"), "bravelin-agent-status");
}

TEST(AgentHookEntries, TheCommandHandsShTheScriptPathExactly) {
    // A stand-in for node that prints the arguments it was given, one a line.
    InstallHome home;
    // The loop prints each argument on its own line, so the output shows how sh split the command
    // into words.
    const auto bin = home.put("bin/node", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    // owner_all makes it executable; PATH below holds only its folder, so "node" resolves to it.
    fs::permissions(bin, fs::perms::owner_all);
    // Each name holds something sh would otherwise split, expand or unquote: a space, both quote
    // kinds, dollar and backtick, a backslash, a newline, a star and a tilde.
    for (const std::string name : {"plain", "with space", "it's \"quoted\"", "$HOME and `id`", "back\\slash",
                                   "new\nline", "star * and ~tilde"}) {
        const fs::path script = home.home() / name / "mivora-agent-hook.cjs";
        const std::string command = agent_hook_command(script, "codex");
        EXPECT_TRUE(command.starts_with("node \"")) << command;
        auto run = testing::run_through_sh(command, "", {{"PATH", bin.parent_path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The output must be the exact script path then the agent id, each ending in a newline;
        // any expansion or extra split would change the text.
        EXPECT_EQ(run.out, script.string() + "\ncodex\n") << command;
    }
    // The quote of a path is escaped rather than ending the word.
    EXPECT_EQ(agent_hook_command("/a\"b/s.cjs", "qoder"), R"(node "/a\"b/s.cjs" qoder)");
}

TEST(AgentHookEntries, AHooksFileReadsAsASortedObjectAndIsWrittenOnlyWhenItChanges) {
    InstallHome home;
    // Keys are written out of order at both levels.
    const auto path = home.put("hooks.json", R"({"b":1,"a":{"d":2,"c":3}})");
    auto root = read_agent_hook_file(path);
    ASSERT_TRUE(root) << root.error();
    // Reading sorts the keys at every depth, as the compact dump shows.
    EXPECT_EQ(root->dump(), R"({"a":{"c":3,"d":2},"b":1})");
    // A missing file, even inside a missing folder, reads as an empty object rather than an error.
    EXPECT_EQ(read_agent_hook_file(home / "missing/hooks.json"), json::object());

    ASSERT_TRUE(write_agent_hook_file(path, *root));
    // Written with two-space indentation and a trailing newline.
    EXPECT_EQ(home.text("hooks.json"), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}\n");
    home.age_all();
    const auto before = home.snapshot();
    ASSERT_TRUE(write_agent_hook_file(path, *root));
    // age_all put every time an hour back, so an equal snapshot after writing the same root shows
    // the file was not rewritten.
    EXPECT_EQ(home.snapshot(), before);
    // A text that is not UTF-8 cannot be written as JSON: the serialiser says why, nothing is written.
    auto invalid = write_agent_hook_file(path, json{{"a", "caf\xe9"}});
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(invalid.error().empty());
    // Equal to the earlier snapshot: the failed write left the file's bytes and time as they were.
    EXPECT_EQ(home.snapshot(), before);
}

}  // namespace
}  // namespace mivora

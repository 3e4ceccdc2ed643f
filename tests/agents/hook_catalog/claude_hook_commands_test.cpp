// The rows of Claude's hook commands: names, argument keys, and that each runs off the main thread.
#include <gtest/gtest.h>

#include "agents/hook_catalog/claude_home.hpp"
#include "agents/hook_catalog/claude_hook_commands.hpp"
#include "core/task_runtime.hpp"
#include "support/invocation.hpp"

namespace mivora {
namespace {

// Checks the command rows that register_claude_hook_commands adds to a table, then drives each
// command end to end through dispatch. The fixture builds the table once per test in its
// constructor. call() wraps a command name and its arguments in an invocation tied to an
// AnswerProbe, dispatches it on the shared task runtime and blocks until the answer is recorded.
// The second test depends on its call order, because each command acts on the hook state that the
// earlier calls left in the fixture's home.
class ClaudeHookCommands : public testing::ClaudeHome {
protected:
    ClaudeHookCommands() { register_claude_hook_commands(table_); }

    testing::RecordedAnswer call(const std::string& command, json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(nullptr, command, std::move(args), probe);
        // The command name is streamed into the failure message, so a failing call in a long
        // sequence can be told apart.
        EXPECT_TRUE(table_.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait();
    }

    ipc::CommandTable table_;
};

TEST_F(ClaudeHookCommands, RowsAreAsyncWithTheInterfacesKeys) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"list_claude_hooks", {"projectPath"}},
        {"get_claude_hook_detail", {"scope", "id", "projectPath"}},
        {"delete_claude_hook", {"scope", "id", "projectPath"}},
        {"check_claude_hook_status", {}},
        {"configure_claude_hook", {}},
        {"repair_claude_hooks", {"scope", "projectPath"}},
        {"migrate_workspace_claude_hooks", {"projectPath"}},
    };
    // The size check comes first, so an extra or missing row fails even when every listed name is
    // found. Params are then compared in order, so a reordered key also fails, and an empty key
    // list means the command takes no keys.
    ASSERT_EQ(table_.entries().size(), rows.size());
    for (const auto& [name, keys] : rows) {
        const auto* entry = table_.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, ipc::CommandKind::Async) << name;
        std::vector<std::string> seen;
        for (const auto& param : entry->params) seen.push_back(param.key);
        EXPECT_EQ(seen, keys) << name;
    }
}

TEST_F(ClaudeHookCommands, CallsAnswerWithTheRecordsOrTheErrorText) {
    auto configured = call("configure_claude_hook", json::object());
    ASSERT_TRUE(configured.ok) << configured.body;
    EXPECT_EQ(json::parse(configured.body)["configured"], true);

    auto listed = call("list_claude_hooks", json{{"projectPath", nullptr}});
    ASSERT_TRUE(listed.ok) << listed.body;
    const json catalog = json::parse(listed.body);
    EXPECT_EQ(catalog["hooks"].size(), 14u);
    EXPECT_EQ(catalog["workspaceConfigPath"], nullptr);
    // The first listed hook's id feeds the detail and delete calls below, so those calls act on a
    // hook that is known to exist.
    const std::string id = catalog["hooks"][0]["id"];

    auto detail = call("get_claude_hook_detail", json{{"scope", "user"}, {"id", id}});
    ASSERT_TRUE(detail.ok) << detail.body;
    EXPECT_TRUE(json::parse(detail.body)["rawConfig"].is_string());

    auto deleted = call("delete_claude_hook", json{{"scope", "user"}, {"id", id}, {"projectPath", nullptr}});
    EXPECT_TRUE(deleted.ok) << deleted.body;
    // A successful delete answers with the JSON null. After it, status reports the hooks as no
    // longer configured until the repair below adds them back.
    EXPECT_EQ(deleted.body, "null");
    EXPECT_EQ(json::parse(call("check_claude_hook_status", json::object()).body)["configured"], false);

    auto repaired = call("repair_claude_hooks", json{{"scope", "user"}, {"projectPath", project().string()}});
    ASSERT_TRUE(repaired.ok) << repaired.body;
    EXPECT_EQ(json::parse(repaired.body)["hooks"].size(), 14u);

    // Error answers carry the message as a JSON string body, which is why refused.body is parsed
    // before it is compared.
    auto refused = call("repair_claude_hooks", json{{"scope", "workspace"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.body), "Mivora 默认 Hook 只允许安装到全局用户配置");

    auto migrated = call("migrate_workspace_claude_hooks", json{{"projectPath", project().string()}});
    ASSERT_TRUE(migrated.ok) << migrated.body;
    EXPECT_EQ(json::parse(migrated.body)["removedCount"], 0);

    // With no projectPath key the argument check itself fails. Its message names the key once and
    // the command twice, as spelled out below.
    auto missing = call("migrate_workspace_claude_hooks", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(json::parse(missing.body),
              "invalid args `projectPath` for command `migrate_workspace_claude_hooks`: command "
              "migrate_workspace_claude_hooks missing required key projectPath");
}

}  // namespace
}  // namespace mivora

// The workspace recovery commands and the restore switch through the command table, with a real
// database and the event the switch announces.
#include "features/recovery/workspace_recovery_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/task_runtime.hpp"
#include "database/settings_access.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, a real database handed to a test app, a command table
// with only the workspace recovery commands registered, and an existing project folder.
class WorkspaceRecoveryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(temp.path() / "data");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db = *opened;
        host::AppBuilder builder;
        // The database object the tests lock directly is the one given to the app, so a setting
        // written straight into it is what the commands later read.
        builder.manage(db);
        app = make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        register_workspace_recovery_commands(table);
        fs::create_directories(temp.path() / "proj");
        // The canonical path is the form an existing folder takes as its key, so records built
        // from it pass the check that projectPath names the same folder.
        project = fs::canonical(temp.path() / "proj").string();
    }

    // Dispatch returning true only says the table took the command; the answer may arrive later,
    // so probe.wait blocks until the handler has answered.
    RecordedAnswer call(const std::string& command, json args) {
        AnswerProbe probe;
        auto inv = make_invocation(app.get(), command, std::move(args), probe, app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait();
    }

    // A successful answer's body is JSON text, parsed here so that a null or boolean result can be
    // compared directly.
    json ok(const std::string& command, json args = json::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
        return json::parse(answer.body);
    }

    // A failed answer's body is a JSON string holding the error text, which is returned unwrapped.
    std::string error(const std::string& command, json args = json::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command << ": " << answer.body;
        return json::parse(answer.body).get<std::string>();
    }

    // "panes" is a member that the record check does not require, so a round trip shows that extra
    // members are kept.
    json record(const std::string& path) {
        return {{"version", 1}, {"projectPath", path}, {"sessions", json::array()}, {"workspace", json::object()},
                {"updatedAt", 5}, {"panes", {{"left", "a"}}}};
    }

    TempDir temp;
    std::shared_ptr<Database> db;
    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    std::string project;
};

TEST_F(WorkspaceRecoveryCommands, SaveAndReadARecord) {
    // A project with nothing saved reads as null, not as an error.
    EXPECT_TRUE(ok("read_workspace_recovery", {{"projectPath", project}}).is_null());
    // Saved under a spelling with a trailing slash and read back under the plain one: both
    // spellings resolve to the same key.
    EXPECT_TRUE(ok("save_workspace_recovery", {{"projectPath", project + "/"}, {"payload", record(project)}}).is_null());
    EXPECT_EQ(ok("read_workspace_recovery", {{"projectPath", project}}), record(project));
    // Stored and answered with its members in the order they were received.
    EXPECT_EQ(call("read_workspace_recovery", {{"projectPath", project}}).body, record(project).dump());

    // A relative path fails a save, yet a read with the same path answers null rather than
    // failing.
    EXPECT_EQ(error("save_workspace_recovery", {{"projectPath", "proj"}, {"payload", record(project)}}),
              "WORKSPACE_RECOVERY_INVALID:invalid project path");
    EXPECT_TRUE(ok("read_workspace_recovery", {{"projectPath", "proj"}}).is_null());
    EXPECT_EQ(error("save_workspace_recovery", {{"projectPath", project}, {"payload", nullptr}}),
              "WORKSPACE_RECOVERY_INVALID:unsupported workspace payload");
    // A missing argument is refused while decoding arguments, before the command runs, with a
    // message naming both the key and the command.
    EXPECT_EQ(error("save_workspace_recovery", {{"projectPath", project}}),
              "invalid args `payload` for command `save_workspace_recovery`: command save_workspace_recovery missing "
              "required key payload");
    EXPECT_EQ(error("read_workspace_recovery", {{"projectPath", 5}}),
              "invalid args `projectPath` for command `read_workspace_recovery`: invalid type: integer `5`, expected a string");
}

TEST_F(WorkspaceRecoveryCommands, RestoreSwitchDefaultsOnAndAnnouncesChanges) {
    std::mutex mutex;
    std::vector<json> events;
    // The listener may run on another thread than the test, so events is only touched under the
    // mutex.
    app->listen("workspace-restore-settings-changed", [&](const json& payload, const std::string&) {
        std::lock_guard lock(mutex);
        events.push_back(payload);
    });
    // With no stored setting, the switch reads as on.
    EXPECT_EQ(ok("get_workspace_restore_enabled"), true);
    EXPECT_TRUE(ok("set_workspace_restore_enabled", {{"enabled", false}}).is_null());
    EXPECT_EQ(ok("get_workspace_restore_enabled"), false);
    {
        std::lock_guard lock(mutex);
        // The one change sends exactly one event, and its payload is the new value; the get
        // commands send none.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], false);
    }
    {
        auto conn = db->lock();
        // A number is written under the switch's key, bypassing the set command; the next get
        // fails with a parse error naming the key instead of taking 0 as false.
        ASSERT_TRUE(write_setting_as<json>(conn.get(), kWorkspaceRestoreEnabledKey, json(0)).has_value());
    }
    EXPECT_TRUE(error("get_workspace_restore_enabled").starts_with("解析设置 general.workspaceRestoreEnabled 失败: "));
}

}  // namespace
}  // namespace mivora::testing

// The snapshot commands through the command table: which window a runner snapshot belongs to, what
// the argument reader refuses before the cache sees anything, and the JSON that comes back.
#include "features/recovery/terminal_recovery_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/task_runtime.hpp"
#include "support/file_text.hpp"
#include "support/invocation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// Drives the runner-output and terminal-recovery commands end to end by sending arguments through
// one command table, as if from a window of a two-window test app, and reading the JSON answer.
// The fixture manages one RunnerOutputSnapshots cache rooted in a temp folder, so tests can
// inspect its files and count as well as the answers. call, ok and error wrap dispatch: each
// expects success or failure and then parses the body. Failure bodies are JSON strings holding the
// error text.
class SnapshotCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache writes under temp.path(), but the refusals test shows its directory does not
        // exist until a save succeeds.
        cache = std::make_shared<RunnerOutputSnapshots>(RunnerOutputLimits{}, temp.path());
        host::AppBuilder builder;
        // The cache must be managed before the app is built. Commands take it as state, and an app
        // without it gets the "state not managed" answer checked below.
        builder.manage(cache);
        // Two windows, so a snapshot saved from "main" can be shown to be invisible to
        // "project-2".
        app = make_test_app(std::move(builder), {"main", "project-2"});
        ASSERT_TRUE(app);
        register_runner_output_commands(table);
        register_terminal_recovery_commands(table);
    }

    RecordedAnswer call(const std::string& command, json args, const std::string& label = "main") {
        AnswerProbe probe;
        // An empty label passes no window at all, which the commands refuse as a call from a web
        // view outside any window.
        auto inv = make_invocation(app.get(), command, std::move(args), probe, label.empty() ? nullptr : app->get_window(label));
        // false would mean the command name is not in the table. The answer itself arrives later
        // through the probe, and wait blocks on it.
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait();
    }

    json ok(const std::string& command, json args, const std::string& label = "main") {
        auto answer = call(command, std::move(args), label);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
        return json::parse(answer.body);
    }

    std::string error(const std::string& command, json args, const std::string& label = "main") {
        auto answer = call(command, std::move(args), label);
        EXPECT_FALSE(answer.ok) << command << ": " << answer.body;
        // Error bodies are JSON strings, so get<std::string> fails the test if an error comes back
        // in another shape.
        return json::parse(answer.body).get<std::string>();
    }

    // The one snapshot file in `folder`.
    static std::string only_file_text(const fs::path& folder) {
        std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
        EXPECT_EQ(files.size(), 1u) << folder;
        // Returning an empty string when no file exists lets the caller's comparison fail instead
        // of dereferencing an empty vector.
        return files.empty() ? std::string() : file_text(files.front());
    }

    static json snapshot(json extra = json::object()) {
        json s = {{"version", 1}, {"data", "ls\r\n"}, {"cols", 80}, {"rows", 24}, {"viewportY", 2}};
        // update adds or overwrites top-level keys, so snapshot({{"rows", 0}}) is the base record
        // with rows replaced.
        s.update(extra);
        return s;
    }

    TempDir temp;
    std::shared_ptr<RunnerOutputSnapshots> cache;
    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
};

TEST_F(SnapshotCommands, RunnerOutputBelongsToTheCallingWindow) {
    EXPECT_TRUE(ok("save_runner_output", {{"sessionId", "t1"}, {"snapshot", snapshot()}}).is_null());
    // The record sent had no selection key. The answer carries "selection": null and no scrollback
    // key, which is the written form's shape rather than an echo of the input.
    EXPECT_EQ(ok("read_runner_output", {{"sessionId", "t1"}}),
              json({{"version", 1}, {"data", "ls\r\n"}, {"cols", 80}, {"rows", 24}, {"viewportY", 2}, {"selection", nullptr}}));
    // The answer is the stored file's text.
    ASSERT_TRUE(cache->directory());
    EXPECT_EQ(call("read_runner_output", {{"sessionId", "t1"}}).body, only_file_text(*cache->directory()));
    // Snapshots are keyed by the calling window as well as the id, so the same id sent from
    // "project-2" finds nothing.
    EXPECT_EQ(error("read_runner_output", {{"sessionId", "t1"}}, "project-2"), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
    // Removing another window's id succeeds quietly and deletes nothing, as the unchanged count of
    // one confirms.
    EXPECT_TRUE(ok("remove_runner_output", {{"sessionId", "t1"}}, "project-2").is_null());
    EXPECT_EQ(cache->snapshot_count(), 1u);
    EXPECT_TRUE(ok("remove_runner_output", {{"sessionId", "t1"}}).is_null());
    EXPECT_EQ(error("read_runner_output", {{"sessionId", "t1"}}), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
}

TEST_F(SnapshotCommands, RunnerOutputRefusals) {
    const std::string bad_id =
        "RUNNER_OUTPUT_INVALID:session id must contain 1-128 ASCII letters, digits, hyphens or underscores";
    EXPECT_EQ(error("save_runner_output", {{"sessionId", "a.b"}, {"snapshot", snapshot()}}), bad_id);
    EXPECT_EQ(error("read_runner_output", {{"sessionId", ""}}), bad_id);
    // 129 characters is one past the 1-128 bound in the message. "" and "a.b" break the other two
    // rules.
    EXPECT_EQ(error("remove_runner_output", {{"sessionId", std::string(129, 'x')}}), bad_id);
    // The record is the argument reader's to refuse.
    EXPECT_EQ(error("save_runner_output", {{"sessionId", "t"}, {"snapshot", snapshot({{"extra", true}})}}),
              "invalid args `snapshot` for command `save_runner_output`: unknown field `extra`, expected one of "
              "`version`, `data`, `cols`, `rows`, `viewportY`, `scrollback`, `selection`");
    EXPECT_EQ(error("save_runner_output", {{"sessionId", "t"}}),
              "invalid args `snapshot` for command `save_runner_output`: command save_runner_output missing required key snapshot");
    // The range check is the cache's.
    EXPECT_EQ(error("save_runner_output", {{"sessionId", "t"}, {"snapshot", snapshot({{"rows", 0}})}}),
              "RUNNER_OUTPUT_INVALID:unsupported version or terminal dimensions");
    // No save in this test succeeded, and none of the refusals created the snapshot directory.
    EXPECT_FALSE(cache->directory().has_value());
    cache->shutdown();
    // After shutdown the save is refused with a plain message that has no RUNNER_OUTPUT code
    // prefix.
    EXPECT_EQ(error("save_runner_output", {{"sessionId", "t"}, {"snapshot", snapshot()}}), "snapshot cache is shutting down");
}

TEST_F(SnapshotCommands, RunnerOutputNeedsItsStateAndACallingWindow) {
    EXPECT_EQ(error("read_runner_output", {{"sessionId", "t"}}, ""),
              "the calling web view does not belong to a web-view window");
    // A second app that manages nothing is dispatched through the same table, so the missing state
    // is the only difference.
    auto bare = make_test_app({}, {"main"});
    AnswerProbe probe;
    auto inv = make_invocation(bare.get(), "read_runner_output", {{"sessionId", "t"}}, probe, bare->get_window("main"));
    ASSERT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
    EXPECT_EQ(json::parse(probe.wait().body),
              "state not managed for field `state` on command `read_runner_output`. You must call `.manage()` before "
              "using this command");
}

TEST_F(SnapshotCommands, TerminalRecoveryUsesTheDataFolderAndItsOwnTexts) {
    // The recovery store finds its data folder through XDG_DATA_HOME here, so pointing that at
    // temp keeps the files inside the test folder.
    ScopedEnv xdg("XDG_DATA_HOME", temp.path().string());
    fs::create_directories(temp.path() / "proj");
    const std::string project = (temp.path() / "proj").string();

    // Reading before any save answers null, not an error.
    EXPECT_TRUE(ok("read_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}}).is_null());
    // A malformed record is the body's to refuse, not the argument reader's.
    EXPECT_EQ(error("save_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}, {"snapshot", snapshot({{"x", 1}})}}),
              "WORKSPACE_RECOVERY_INVALID:invalid terminal snapshot");
    // Even a plain string in place of an object reaches the body. Only the missing key below is
    // refused by the argument reader.
    EXPECT_EQ(error("save_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}, {"snapshot", "text"}}),
              "WORKSPACE_RECOVERY_INVALID:invalid terminal snapshot");
    EXPECT_EQ(error("save_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}}),
              "invalid args `snapshot` for command `save_terminal_recovery`: command save_terminal_recovery missing "
              "required key snapshot");

    // The save uses a trailing slash and the read does not, yet both name the same file. A
    // selection given as a four-element array reads back as an object with named fields.
    EXPECT_TRUE(ok("save_terminal_recovery", {{"projectPath", project + "/"}, {"sessionId", "t1"},
                                              {"snapshot", snapshot({{"scrollback", 7}, {"selection", {1, 2, 3, 4}}})}})
                    .is_null());
    // The store creates its folder under the app's own folder in the data home.
    EXPECT_TRUE(fs::is_directory(temp.path() / "com.mivora.desktop" / "workspace-recovery"));
    EXPECT_EQ(ok("read_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}}),
              json({{"version", 1}, {"data", "ls\r\n"}, {"cols", 80}, {"rows", 24}, {"viewportY", 2}, {"scrollback", 7},
                    {"selection", {{"startColumn", 1}, {"startRow", 2}, {"endColumn", 3}, {"endRow", 4}}}}));
    EXPECT_EQ(call("read_terminal_recovery", {{"projectPath", project}, {"sessionId", "t1"}}).body,
              only_file_text(temp.path() / "com.mivora.desktop" / "workspace-recovery"));
    // A relative project path here, and an invalid session id ("t.1") on the next line, both
    // answer null rather than an error.
    EXPECT_TRUE(ok("read_terminal_recovery", {{"projectPath", "relative"}, {"sessionId", "t1"}}).is_null());
    EXPECT_TRUE(ok("read_terminal_recovery", {{"projectPath", project}, {"sessionId", "t.1"}}).is_null());
}

}  // namespace
}  // namespace mivora::testing

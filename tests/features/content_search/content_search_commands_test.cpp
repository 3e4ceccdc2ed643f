/*
 * Tests the content search commands through the same dispatch path the app uses. A test app
 * listens for "content-search-batch" events and stores their payloads under a mutex. The commands
 * are registered in a CommandTable, and `call` dispatches an invocation and waits for its answer.
 * The tests check the summary's key order, that matches arrive as events rather than in the
 * answer, and how bad arguments and unknown cancellations are answered.
 */
#include "features/content_search/content_search_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "features/file_tree/file_tree_fixture.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

class ContentSearchCommandsTest : public testing::ProjectFolderTest {
protected:
    void SetUp() override {
        ProjectFolderTest::SetUp();
        host::AppBuilder builder;
        app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        // Payloads are appended under the mutex, and the tests read `events` under the same lock
        // after the answer arrives.
        app->listen("content-search-batch", [this](const json& payload, const std::string&) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
        });
        register_content_search_commands(table);
    }
    testing::RecordedAnswer call(const std::string& command, json payload) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), command, std::move(payload), probe, app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait(std::chrono::seconds(60));
    }
    json request(const std::string& query) const {
        // Every field the request needs is present, so a test can remove one to provoke an
        // argument error. Matching is case-insensitive here.
        return {{"searchId", "q1"},       {"projectPath", project.string()}, {"query", query},
                {"caseSensitive", false}, {"wholeWord", false},              {"useRegex", false},
                {"includePatterns", json::array()}, {"excludePatterns", json::array()}};
    }

    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    std::mutex mutex;
    std::vector<json> events;
};

TEST_F(ContentSearchCommandsTest, SummaryInItsKeyOrderAndBatchesAsEvents) {
    write(project / "src" / "a.ts", "const needle = 1;\n");
    // "NEEDLE" finds "needle" only because caseSensitive is false.
    auto answer = call("search_project_text", {{"request", request("NEEDLE")}});
    ASSERT_TRUE(answer.ok) << answer.body;
    auto summary = json::parse(answer.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : summary.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"searchId", "scannedFiles", "skippedFiles", "matchedFiles", "matchCount",
                                              "durationMs", "truncated", "cancelled", "backend", "fallbackReason",
                                              "candidateFiles", "indexGeneration", "indexState"}));
    // With the index disabled the scan backend answers, candidateFiles is null and the reason is
    // index_disabled.
    EXPECT_EQ(summary.at("matchCount"), 1);
    EXPECT_EQ(summary.at("backend"), "scan");
    EXPECT_EQ(summary.at("fallbackReason"), "index_disabled");
    EXPECT_TRUE(summary.at("candidateFiles").is_null());
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("searchId"), "q1");
    const auto& m = events[0].at("matches").at(0);
    EXPECT_EQ(m.at("relativePath"), "src/a.ts");
    // "const " is six characters, so the match starts at column 7. It ends at 13, one past
    // "needle"'s last character (7 + 6).
    EXPECT_EQ(m.at("startColumn"), 7);
    EXPECT_EQ(m.at("endColumn"), 13);
}

TEST_F(ContentSearchCommandsTest, BadArgumentsAndErrors) {
    // Dropping useRegex makes argument parsing fail, and the message names both the `request`
    // argument and the command.
    auto missing = request("abc");
    missing.erase("useRegex");
    auto answer = call("search_project_text", {{"request", missing}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("invalid args `request` for command `search_project_text`"), std::string::npos) << answer.body;
    answer = call("search_project_text", {{"request", request("   ")}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("Search query cannot be empty"), std::string::npos) << answer.body;
    // Cancelling an id that is not running is not an error; the answer is JSON null.
    answer = call("cancel_content_search", {{"searchId", "not-running"}});
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
}

}  // namespace
}  // namespace mivora

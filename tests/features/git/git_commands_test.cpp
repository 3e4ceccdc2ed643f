// The git rows through the command table as the bridge calls them: arguments by key, records in
// their key order (the diff content's optional members left out), errors as texts, and the
// watcher rows answering off the main thread.
#include "features/git/git_commands.hpp"

#include <gtest/gtest.h>

#include "features/git/git_test_repo.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

class GitCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_git_commands(table_);
        app_ = mivora::testing::make_test_app();
        ASSERT_NE(app_, nullptr);
    }
    mivora::testing::RecordedAnswer call(const std::string& command, json payload) {
        mivora::testing::AnswerProbe probe;
        auto inv = mivora::testing::make_invocation(app_.get(), command, std::move(payload), probe, app_->get_window("main"));
        EXPECT_TRUE(table_.dispatch(inv, TaskRuntime::shared()));
        return probe.wait(std::chrono::seconds(60));
    }
    ipc::CommandTable table_;
    std::unique_ptr<host::App> app_;
};

TEST_F(GitCommandsTest, RecordsKeepTheirKeyOrderAndErrorsAreTexts) {
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    repo.write("a.txt", "2\n");
    repo.write("new.png", std::string("\x89PNG\r\n\x1a\n", 8));

    auto status = call("git_status", {{"projectPath", repo.str()}});
    ASSERT_TRUE(status.ok) << status.body;
    const json records = json::parse(status.body);
    ASSERT_EQ(records.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "oldPath", "statusType", "staged", "insertions", "deletions"}));
    EXPECT_EQ(records[0]["oldPath"], nullptr);
    EXPECT_EQ(records[1]["statusType"], "untracked");

    auto info = call("git_repo_info", {{"projectPath", repo.str()}});
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(json::parse(info.body)["branchInfo"]["branchName"], "main");

    auto content = call("git_diff_content", {{"projectPath", repo.str()}, {"filePath", "a.txt"}, {"staged", false}});
    ASSERT_TRUE(content.ok) << content.body;
    const json text = json::parse(content.body);
    EXPECT_EQ(text["contentKind"], "text");
    EXPECT_FALSE(text.contains("originalImage"));
    auto image = call("git_diff_content", {{"projectPath", repo.str()}, {"filePath", "new.png"}, {"oldFilePath", nullptr}, {"staged", false}});
    ASSERT_TRUE(image.ok) << image.body;
    EXPECT_FALSE(json::parse(image.body).contains("originalImage"));
    EXPECT_TRUE(json::parse(image.body).contains("modifiedImage"));

    auto missing = call("git_diff_content", {{"projectPath", repo.str()}, {"filePath", "a.txt"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.body.find("staged"), std::string::npos) << missing.body;

    auto outside = call("git_stage_files", {{"projectPath", repo.temp().string()}, {"files", json::array({"x"})}});
    ASSERT_FALSE(outside.ok);
    EXPECT_TRUE(json::parse(outside.body).get<std::string>().starts_with("打开 Git 仓库失败: ")) << outside.body;

    auto staged = call("git_stage_files", {{"projectPath", repo.str()}, {"files", json::array({"a.txt"})}});
    ASSERT_TRUE(staged.ok) << staged.body;
    EXPECT_EQ(staged.body, "null");
    auto committed = call("git_commit", {{"projectPath", repo.str()}, {"message", "two"}, {"files", json::array()}});
    ASSERT_TRUE(committed.ok) << committed.body;
    EXPECT_EQ(json::parse(committed.body)["message"], "two");
    EXPECT_EQ(json::parse(committed.body)["commitOid"].get<std::string>().size(), 40u);
}

TEST_F(GitCommandsTest, TheWatchRowsAnswerAndCount) {
    TestRepo repo;
    auto started = call("git_watch_start", {{"projectPath", repo.str()}});
    ASSERT_TRUE(started.ok) << started.body;
    auto again = call("git_watch_start", {{"projectPath", repo.str()}});
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(call("git_watch_stop", {{"projectPath", repo.str()}}).ok);
    EXPECT_TRUE(call("git_watch_stop", {{"projectPath", repo.str()}}).ok);
    EXPECT_TRUE(call("git_watch_stop", {{"projectPath", "/no/such/place"}}).ok);
    auto refused = call("git_watch_start", {{"projectPath", "/no/such/place"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.body.find("解析 Git 监听项目路径失败: "), std::string::npos);
}

}  // namespace
}  // namespace mivora::git

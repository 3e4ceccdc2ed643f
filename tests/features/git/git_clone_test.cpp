// Cloning: the progress parser's lines, the request's refusals before git runs, a clone from a bare
// repository with progress events, a failed clone removing only its own folder, and a cancelled
// clone leaving no process behind.
#include "features/git/git_clone.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "features/git/git_test_repo.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;

ResolvedNetworkProxy no_proxy() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

TEST(GitCloneParseTest, ProgressLines) {
    using O8 = std::optional<std::uint8_t>;
    using O64 = std::optional<std::uint64_t>;
    using OS = std::optional<std::string>;
    struct Case {
        std::string line;
        std::optional<std::string> stage;
        O8 pct;
        O64 cur, tot;
        OS transferred, speed, detail;
    };
    const std::vector<Case> cases{
        {"Cloning into 'demo'...", "starting", {}, {}, {}, {}, {}, "Cloning into 'demo'..."},
        {"remote: Enumerating objects: 27, done.", "enumerating", {}, {}, {}, {}, {}, "27, done"},
        {"remote: Counting objects: 100% (27/27), done.", "counting", 100, 27, 27, {}, {}, {}},
        {"Receiving objects:  45% (450/1000), 1.20 MiB | 2.40 MiB/s", "receiving", 45, 450, 1000, "1.20 MiB", "2.40 MiB/s", {}},
        {"Receiving objects: 100% (1000/1000), 5.00 MiB | 3.00 MiB/s, done.", "receiving", 100, 1000, 1000, "5.00 MiB",
         "3.00 MiB/s, done", {}},
        {"Resolving deltas: 100% (50/50), done", "resolving", 100, 50, 50, {}, {}, {}},
        {"remote: Total 27 (delta 3), reused 0 (delta 0), pack-reused 0", {}, {}, {}, {}, {}, {}, {}},
        {"fatal: repository not found", "fatal", {}, {}, {}, {}, {}, "repository not found"},
        {"Updating files: 300% (a/b) x", "updating", {}, {}, {}, {}, {}, "300% (a/b) x"},
    };
    for (const Case& c : cases) {
        auto p = parse_clone_progress_line(c.line);
        ASSERT_EQ(p.has_value(), c.stage.has_value()) << c.line;
        if (!p) continue;
        EXPECT_EQ(p->stage, *c.stage) << c.line;
        EXPECT_EQ(p->progress_percent, c.pct) << c.line;
        EXPECT_EQ(p->current, c.cur) << c.line;
        EXPECT_EQ(p->total, c.tot) << c.line;
        EXPECT_EQ(p->transferred, c.transferred) << c.line;
        EXPECT_EQ(p->speed, c.speed) << c.line;
        EXPECT_EQ(p->detail, c.detail) << c.line;
    }
}

TEST(GitCloneParseTest, DirectoryNames) {
    const std::string bad = "项目文件夹名称包含无效字符";
    const std::string reserved = "该项目文件夹名称是 Windows 保留名称";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "项目文件夹名称不能为空"}, {"con", reserved}, {"Con.txt", reserved}, {"COM1", reserved},
        {"COM0", ""},                   {"console", ""},   {"a.", bad},            {".", bad},
        {"..", bad},                    {"a:b", bad},      {"a?b", bad},           {"a/b", bad},
        {"tab\there", bad},             {"ok-name", ""},   {"中文", ""}};
    for (const auto& [name, error] : cases) {
        auto r = validate_clone_directory_name(name);
        EXPECT_EQ(r ? std::string() : r.error(), error) << name;
    }
}

// Collects the events of clone tasks and waits for a task's final one.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GitCloneEventPayload> list;
    CloneEventSink sink() {
        return [this](const GitCloneEventPayload& e) {
            std::lock_guard lock(mutex);
            list.push_back(e);
            changed.notify_all();
        };
    }
    std::optional<GitCloneEventPayload> final_of(const std::string& task) {
        std::unique_lock lock(mutex);
        std::optional<GitCloneEventPayload> found;
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : list)
                if (e.task_id == task && e.status != "progress" && !e.project_path.empty()) found = e;
            return found.has_value();
        });
        return found;
    }
    std::vector<GitCloneEventPayload> of(const std::string& task) {
        std::lock_guard lock(mutex);
        std::vector<GitCloneEventPayload> out;
        for (const auto& e : list)
            if (e.task_id == task) out.push_back(e);
        return out;
    }
};

TEST(GitCloneTest, RequestsAreCheckedBeforeGitStarts) {
    TestRepo repo;
    Events events;
    fs::create_directories(repo.temp() / "taken");
    struct Case {
        CloneRequest request;
        std::string error;
    };
    const std::string parent = repo.temp().string();
    const std::vector<Case> cases{
        {{"  -uupload-pack=touch /tmp/x", parent, "a", {}, false}, "请输入有效的 Git 仓库地址"},
        {{"file:///x\nmore", parent, "a", {}, false}, "请输入有效的 Git 仓库地址"},
        {{"file:///x", parent, " nul ", {}, false}, "该项目文件夹名称是 Windows 保留名称"},
        {{"file:///x", parent + "/missing", "a", {}, false}, "保存位置不存在或不是文件夹"},
        {{"file:///x", parent, "taken", {}, false}, "目标文件夹已存在：" + parent + "/taken"},
        {{"file:///x", parent, "a", std::string("ma\nin"), false}, "分支名称无效"},
    };
    for (const Case& c : cases) {
        auto r = start_clone(c.request, no_proxy(), events.sink());
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(repo.temp() / "a"));
    EXPECT_TRUE(fs::is_empty(repo.temp() / "taken"));
    EXPECT_TRUE(events.list.empty());
}

TEST(GitCloneTest, ACloneReportsProgressAndAFailedOneRemovesOnlyItsFolder) {
    TestRepo origin;
    origin.write("a.txt", "hello\n");
    origin.commit_all("base");
    Events events;
    const fs::path parent = origin.temp() / "projects";
    fs::create_directories(parent);
    testing::write_file(parent / "keep.txt", "mine\n");

    auto started = start_clone({"file://" + origin.str(), parent.string(), " copy ", std::string("  "), true}, no_proxy(),
                               events.sink());
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->task_id.starts_with("clone-"));
    EXPECT_EQ(started->project_path, (parent / "copy").string());
    auto done = events.final_of(started->task_id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "completed") << done->error.value_or("");
    EXPECT_EQ(done->progress_percent, 100);
    EXPECT_EQ(testing::read_file(parent / "copy/a.txt"), "hello\n");
    const auto all = events.of(started->task_id);
    EXPECT_EQ(all.front().stage, "starting");
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& e) { return e.stage == "receiving"; }));

    // A remote that does not exist, with credentials in its URL: the folder goes, the password
    // never shows.
    auto missing = start_clone({"file://user:hunter2@localhost" + (origin.temp() / "nothing.git").string(), parent.string(),
                                "broken", {}, false},
                               no_proxy(), events.sink());
    ASSERT_TRUE(missing) << missing.error();
    auto failed = events.final_of(missing->task_id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "failed");
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->find("hunter2"), std::string::npos) << *failed->error;
    EXPECT_EQ(failed->remote_url.find("hunter2"), std::string::npos);
    EXPECT_FALSE(fs::exists(parent / "broken"));
    EXPECT_EQ(testing::read_file(parent / "keep.txt"), "mine\n");

    // git's default policy refuses the ext transport; nothing loosens it.
    const fs::path marker = origin.temp() / "ext-ran";
    auto ext = start_clone({"ext::sh -c touch% " + marker.string(), parent.string(), "ext", {}, false}, no_proxy(),
                           events.sink());
    ASSERT_TRUE(ext);
    auto ext_final = events.final_of(ext->task_id);
    ASSERT_TRUE(ext_final);
    EXPECT_EQ(ext_final->status, "failed");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(GitCloneTest, CancellingEndsGitWithItsTransport) {
    TestRepo repo;
    const fs::path pid_file = repo.temp() / "ssh.pid";
    const fs::path ssh = repo.temp() / "fake-ssh";
    testing::write_file(ssh, "#!/bin/sh\nsleep 300 &\necho $! > " + pid_file.string() + "\nsleep 300\n");
    fs::permissions(ssh, fs::perms::owner_all);
    ::setenv("GIT_SSH_COMMAND", ssh.c_str(), 1);
    Events events;
    auto started = start_clone({"ssh://example.invalid/repo.git", repo.temp().string(), "slow", {}, false}, no_proxy(),
                               events.sink());
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 600 && testing::read_file(pid_file).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string pid_text = testing::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    ::unsetenv("GIT_SSH_COMMAND");
    ASSERT_TRUE(cancel_clone_task(started->task_id, events.sink()));
    auto last = events.final_of(started->task_id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, "cancelled");
    EXPECT_EQ(last->error, std::nullopt);
    EXPECT_EQ(std::count_if(events.list.begin(), events.list.end(), [](const auto& e) { return e.status == "cancelled"; }), 2);
    EXPECT_TRUE(fs::exists(repo.temp() / "slow"));
    const pid_t child = std::stoi(pid_text);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::kill(child, 0) != 0 ||
               testing::read_file("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
    auto again = cancel_clone_task(started->task_id, events.sink());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "后台克隆任务不存在或已结束");
}

}  // namespace
}  // namespace mivora::git

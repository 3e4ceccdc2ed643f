// The repository watcher on real inotify: a save emits for its project, git's lock and object
// files do not, new folders are watched as they appear, linked worktrees watch their git folders,
// and registrations are counted.
#include "features/git/git_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "features/git/git_test_repo.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using namespace std::chrono_literals;

class Events {
public:
    GitWatcherState::Emit emitter() {
        return [this](const std::string& event, const json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(event + " " + payload.at("projectPath").get<std::string>() + " " +
                              payload.at("kind").get<std::string>());
            changed_.notify_all();
        };
    }
    // Waits (generously: the machine is loaded) for an event of `project`; true when one came.
    bool wait_for(const fs::path& project, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e.starts_with("git:file-change " + project.string() + " ")) return true;
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(GitWatcherTest, ASaveEmitsAndGitsOwnBookkeepingDoesNot) {
    TestRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");
    Events events;
    GitWatcherState state(events.emitter());
    ASSERT_TRUE(state.start(repo.str()));

    repo.write("f.txt", "2\n");
    EXPECT_TRUE(events.wait_for(repo.path()));

    // A folder made after the start is watched as well.
    fs::create_directories(repo.path() / "new" / "deeper");
    std::this_thread::sleep_for(200ms);
    events.clear();
    repo.write("new/deeper/g.txt", "g\n");
    EXPECT_TRUE(events.wait_for(repo.path()));

    // index.lock, objects and hooks are git's own bookkeeping: nothing is emitted for them.
    std::this_thread::sleep_for(200ms);
    events.clear();
    testing::write_file(repo.path() / ".git" / "index.lock", "x");
    fs::remove(repo.path() / ".git" / "index.lock");
    testing::write_file(repo.path() / ".git" / "hooks" / "scratch", "x");
    testing::write_file(repo.path() / "watchman-cookie-1", "x");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events.count(), 0u);

    const WatchNotification object{{repo.path() / ".git" / "objects" / "ab" / "cdef"}, "Create(File)", false};
    EXPECT_FALSE(is_relevant_git_change(object));
    const WatchNotification head{{repo.path() / ".git" / "HEAD"}, "Modify(Data(Content))", false};
    EXPECT_TRUE(is_relevant_git_change(head));
    state.stop(repo.str());
    EXPECT_EQ(state.watch_count(), 0u);
}

TEST(GitWatcherTest, StartTwiceStopOnceKeepsWatchingAndSharedTargetsStay) {
    TestRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");
    Events events;
    GitWatcherState state(events.emitter());
    ASSERT_TRUE(state.start(repo.str()));
    const std::size_t watches = state.watch_count();
    EXPECT_GE(watches, 3u);  // the project, its .git and more
    ASSERT_TRUE(state.start(repo.str()));
    EXPECT_EQ(state.watch_count(), watches);
    state.stop(repo.str());
    EXPECT_EQ(state.project_count(), 1u);
    repo.write("f.txt", "2\n");
    EXPECT_TRUE(events.wait_for(repo.path()));
    state.stop(repo.str());
    EXPECT_EQ(state.project_count(), 0u);
    EXPECT_EQ(state.watch_count(), 0u);

    // Never started, or gone: stopping changes nothing.
    state.stop(repo.str());
    state.stop("/no/such/project");
    EXPECT_EQ(state.start("/no/such/project").error().rfind("解析 Git 监听项目路径失败: ", 0), 0u);
}

TEST(GitWatcherTest, ALinkedWorktreeWatchesItsGitFoldersOutsideTheProject) {
    TestRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");
    const fs::path linked = repo.temp() / "linked";
    repo.git({"worktree", "add", "-q", linked.string(), "-b", "side"});

    auto plain = GitWatcherState::targets_for(repo.path());
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 1u);  // .git lies inside the project
    EXPECT_TRUE((*plain)[0].recursive);

    auto targets = GitWatcherState::targets_for(linked);
    ASSERT_TRUE(targets);
    const fs::path common = repo.path() / ".git";
    std::vector<GitWatchTarget> expected = {{common, false},
                                            {common / "refs", true},
                                            {common / "worktrees" / "linked", false},
                                            {linked, true}};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(targets->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*targets)[i].path, expected[i].path);
        EXPECT_EQ((*targets)[i].recursive, expected[i].recursive) << expected[i].path;
    }

    // A commit on the main checkout moves a ref both share: the linked project hears of it.
    Events events;
    GitWatcherState state(events.emitter());
    ASSERT_TRUE(state.start(linked.string()));
    repo.write("f.txt", "2\n");
    repo.commit_all("two");
    EXPECT_TRUE(events.wait_for(linked));
    state.stop(linked.string());
}

TEST(GitWatcherTest, MatchingIsByComponentAndCaseSensitive) {
    std::map<fs::path, GitWatchProject> projects;
    projects["/p/app"] = {"/p/app", {{"/p/app", true}}, 1};
    projects["/p/other"] = {"/p/other", {{"/p/other", true}, {"/p/app/.git", false}}, 1};
    auto touched = [&](const fs::path& path) {
        return match_git_watch_projects(projects, {{path}, "Modify(Any)", false});
    };
    EXPECT_EQ(touched("/p/app/src/x.ts"), std::vector<fs::path>{"/p/app"});
    EXPECT_EQ(touched("/p/app/.git/HEAD"), (std::vector<fs::path>{"/p/app", "/p/other"}));
    EXPECT_TRUE(touched("/p/application/x").empty());
    EXPECT_TRUE(touched("/P/APP/x").empty());
    EXPECT_EQ(match_git_watch_projects(projects, {{}, "Modify(Any)", true}).size(), 2u);  // an overflow
}

}  // namespace
}  // namespace mivora::git

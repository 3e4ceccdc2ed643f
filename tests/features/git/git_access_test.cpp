// Repository access: path normal forms, libgit2 error texts, the per-repository read/write lock
// as the commands use it, and ".gitignore" entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "features/git/git_commit.hpp"
#include "features/git/git_ignore.hpp"
#include "features/git/git_status.hpp"
#include "features/git/git_test_repo.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;

using testing::TestRepo;
using namespace std::chrono_literals;

// strip_verbatim_prefix removes the Windows verbatim forms and turns the UNC form into a
// double-backslash share path; other paths come back unchanged. canonicalize_simplified returns a
// missing path as given instead of failing.
TEST(GitPathsTest, VerbatimPrefixesAndCanonicalForms) {
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work"), "C:\\work");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
    EXPECT_EQ(strip_verbatim_prefix("/home/user"), "/home/user");
    EXPECT_EQ(canonicalize_simplified("/no/such/folder/here"), "/no/such/folder/here");

    TestRepo repo;
    fs::create_directories(repo.path() / "sub");
    fs::create_directory_symlink(repo.path(), repo.temp() / "alias");
    EXPECT_EQ(canonicalize_simplified((repo.temp() / "alias").string()), repo.str());
    // One repository, one lock: its top, a subfolder and a link to it; another clone, another lock.
    auto lock = get_repository_lock(repo.str());
    // Locks are keyed by repository: the top folder, a subfolder and a link to the repository all
    // get the same lock, while a separate repository gets another.
    EXPECT_EQ(get_repository_lock((repo.path() / "sub").string()), lock);
    EXPECT_EQ(get_repository_lock((repo.temp() / "alias").string()), lock);
    TestRepo other;
    EXPECT_NE(get_repository_lock(other.str()), lock);
    // A path inside no repository still gets the same lock on every request.
    EXPECT_EQ(get_repository_lock("/no/such/folder/here"), get_repository_lock("/no/such/folder/here"));

    EXPECT_EQ(libgit2_class_name(GIT_ERROR_REPOSITORY), "Repository");
    EXPECT_EQ(libgit2_code_name(GIT_ENOTFOUND), "NotFound");
    EXPECT_EQ(libgit2_code_name(GIT_EOWNER), "Owner");
}

TEST(GitLockTest, ReadsRunTogetherAndACommitHeldByItsHookMakesAStatusWait) {
    TestRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");

    // Two reads inside the lock at once: each waits until the other has entered.
    std::latch both(2);
    // Each reader counts down and then polls the latch. It returns true only if the other reader
    // has also entered while this one is still inside, so Read mode that ran the readers one at a
    // time fails within 60 seconds instead of hanging.
    auto reader = [&] {
        return run_git_task<bool>("read", repo.str(), GitLockMode::Read, [&]() -> Result<bool> {
            both.count_down();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!both.try_wait()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(1ms);
            }
            return true;
        });
    };
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    EXPECT_TRUE(*first.get());
    EXPECT_TRUE(*second.get());

    // A pre-commit hook that announces itself and then waits for the test's word.
    const fs::path started = repo.temp() / "hook-started";
    const fs::path release = repo.temp() / "hook-release";
    // The hook creates the "started" marker and then sleeps until the "release" file appears,
    // which keeps the commit inside its Write lock for as long as the test needs.
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" +
                                            release.string() + "' ]; do sleep 0.05; done\n");
    ::chmod((repo.path() / ".git/hooks/pre-commit").c_str(), 0755);
    repo.write("f.txt", "2\n");
    std::atomic<bool> commit_done{false};
    auto commit = std::async(std::launch::async, [&] {
        auto r = run_git_task<GitCommitResult>("创建 Git 提交", repo.str(), GitLockMode::Write,
                                               [&] { return create_commit(repo.str(), "two", {"f.txt"}); });
        // commit_done is set only after run_git_task returns, so a status that finished first
        // would see it false.
        commit_done = true;
        return r;
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(started));
    std::atomic<bool> status_done_before_commit{false};
    auto status = std::async(std::launch::async, [&] {
        auto r = run_git_task<std::vector<GitFileStatus>>("读取 Git 状态", repo.str(), GitLockMode::Read,
                                                          [&] { return collect_git_status(repo.str()); });
        status_done_before_commit = !commit_done.load();
        return r;
    });
    // After 300 ms the status is still pending, so the Read lock waits behind the Write lock.
    EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout);  // held behind the commit
    testing::write_file(release, "");
    auto committed = commit.get();
    ASSERT_TRUE(committed) << committed.error();
    auto listed = status.get();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE(status_done_before_commit);
    // An empty status shows the read ran after the commit had recorded f.txt.
    EXPECT_TRUE(listed->empty());  // it saw the commit's result, not the half-way state
}

// An exception in the body becomes an error of the form label, a fixed text, then the message. A
// second Write task on the same repository then completes, which shows the lock was released.
TEST(GitLockTest, ABodyThatThrowsReleasesTheLockAndNamesItsLabel) {
    TestRepo repo;
    auto failed = run_git_task<int>("读取 Git 状态", repo.str(), GitLockMode::Write,
                                    []() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取 Git 状态后台任务失败: boom");
    auto again = run_git_task<int>("x", repo.str(), GitLockMode::Write, []() -> Result<int> { return 7; });
    EXPECT_EQ(*again, 7);
}

// A path becomes an entry with forward slashes and a leading slash that anchors it, with spaces
// and glob characters escaped. Refused inputs include empty, trailing-separator, parent, absolute,
// drive-relative, ".git", doubled-slash and "./" paths, as well as control characters such as a
// tab.
TEST(GitIgnoreTest, EntriesAreAnchoredEscapedAndAppendedOnce) {
    struct Case {
        std::string path, entry;
    };
    for (const Case& c : std::vector<Case>{{"src\\gen\\out.txt", "/src/gen/out.txt"},
                                           {"my file.txt", "/my\\ file.txt"},
                                           {"a[1]*.log", "/a\\[1\\]\\*.log"},
                                           {"notes?.md", "/notes\\?.md"}})
        EXPECT_EQ(gitignore_entry(c.path).value_or("refused"), c.entry) << c.path;
    for (const std::string bad : {"", "dir/", "dir\\", "../x", "/abs", "C:x", ".git/config", "a//b", "./a",
                                  "tab\there", "c1\xc2\x85"}) {
        auto refused = gitignore_entry(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "无效的 Git 文件路径") << bad;
    }

    TestRepo repo;
    repo.write("tracked.txt", "t\n");
    repo.commit_all("base");
    // Created with one line feed.
    EXPECT_EQ(add_gitignore_entry(repo.str(), "tracked.txt"), true);
    EXPECT_EQ(repo.read(".gitignore"), "/tracked.txt\n");
    // CR LF kept, a missing final line end added, an unanchored line does not count, the mode kept.
    repo.write(".gitignore", "a\r\nnew.txt\r\nlast");
    ::chmod((repo.path() / ".gitignore").c_str(), 0640);
    // New lines follow the file's CR LF style, and a missing final line end is added before the
    // entry. The unanchored "new.txt" does not count as the entry, and mode 0640 is kept.
    EXPECT_EQ(add_gitignore_entry(repo.str(), "new.txt"), false);
    EXPECT_EQ(repo.read(".gitignore"), "a\r\nnew.txt\r\nlast\r\n/new.txt\r\n");
    struct stat st{};
    ASSERT_EQ(::stat((repo.path() / ".gitignore").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Present already (with its carriage return): nothing written.
    EXPECT_EQ(add_gitignore_entry(repo.str(), "new.txt"), false);
    EXPECT_EQ(repo.read(".gitignore"), "a\r\nnew.txt\r\nlast\r\n/new.txt\r\n");
    // No temporary file is left beside it.
    int files = 0;
    // Counts every name that starts with ".gitignore", which would include any leftover file
    // written beside it.
    for (const auto& e : fs::directory_iterator(repo.path())) files += e.path().filename().string().starts_with(".gitignore");
    EXPECT_EQ(files, 1);

    const fs::path bare = repo.temp() / "bare.git";
    testing::run_in(repo.temp(), {"git", "init", "-q", "--bare", bare.string()});
    // A bare repository has no work tree to hold a ".gitignore", and an invalid path is refused
    // with the same text that gitignore_entry uses.
    EXPECT_EQ(add_gitignore_entry(bare.string(), "x").error(), "裸仓库没有 .gitignore 工作目录");
    EXPECT_EQ(add_gitignore_entry(repo.str(), "../x").error(), "无效的 Git 文件路径");
}

}  // namespace
}  // namespace mivora::git

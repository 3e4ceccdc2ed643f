// Diffs, hunks, staging, unstaging, discarding and commits against real git: literal paths
// ("[ab].txt" never takes "a.txt"), hunk staging under hostile diff settings, untracked files to
// the trash, and the path guard's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/git/git_commit.hpp"
#include "features/git/git_diff.hpp"
#include "features/git/git_status.hpp"
#include "features/git/git_test_repo.hpp"
#include "support/trash_home.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;

using testing::TestRepo;

std::string numbered(int from, int to, const std::string& eol = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + eol;
    return text;
}

std::string staged_names(const TestRepo& repo) { return repo.git({"diff", "--cached", "--name-only"}); }

TEST(GitHunkTest, TheSecondOfTwoHunksIsStagedAloneUnderHostileDiffSettings) {
    TestRepo repo;
    // Settings that would break a patch read back from git's diff.
    repo.git({"config", "color.ui", "always"});
    repo.git({"config", "color.diff", "always"});
    repo.git({"config", "diff.noprefix", "true"});
    repo.git({"config", "diff.mnemonicPrefix", "true"});
    repo.write("f.txt", numbered(1, 30));
    repo.commit_all("base");
    std::string changed = numbered(1, 30);
    changed.replace(changed.find("line 2\n"), 7, "line two\n");
    changed.replace(changed.find("line 28\n"), 8, "line twenty-eight\n");
    repo.write("f.txt", changed);

    auto listing = read_git_diff_hunks(repo.str(), "f.txt", false);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->hunks.size(), 2u);
    const GitDiffHunk& second = listing->hunks[1];
    EXPECT_EQ(second.old_start, 25u);
    EXPECT_EQ(second.old_lines, 6u);

    // Extra white space around the header still matches.
    ASSERT_TRUE(apply_hunk(repo.str(), "f.txt", "  " + second.header + "\r\n", false)) ;
    auto staged = read_git_diff_hunks(repo.str(), "f.txt", true);
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->hunks.size(), 1u);
    EXPECT_EQ(staged->hunks[0].new_start, 25u);
    auto unstaged = read_git_diff_hunks(repo.str(), "f.txt", false);
    ASSERT_EQ(unstaged->hunks.size(), 1u);
    EXPECT_EQ(unstaged->hunks[0].old_start, 1u);
    EXPECT_EQ(repo.read("f.txt"), changed);  // the work tree is never touched

    // Unstaging it again leaves nothing staged.
    ASSERT_TRUE(apply_hunk(repo.str(), "f.txt", staged->hunks[0].header, true));
    EXPECT_EQ(staged_names(repo), "");

    // A header that git no longer prints (the file changed meanwhile) is refused.
    repo.write("f.txt", numbered(1, 30));
    auto stale = apply_hunk(repo.str(), "f.txt", second.header, false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "未找到匹配的 hunk");
}

TEST(GitHunkTest, CrlfAndAMissingFinalNewlineSurviveTheRoundTrip) {
    TestRepo repo;
    repo.git({"config", "core.autocrlf", "false"});
    repo.write("crlf.txt", numbered(1, 20, "\r\n"));
    repo.write("tail.txt", "a\nb\nc");
    repo.commit_all("base");
    std::string crlf = numbered(1, 20, "\r\n");
    crlf.replace(crlf.find("line 10\r\n"), 9, "line ten\r\n");
    repo.write("crlf.txt", crlf);
    repo.write("tail.txt", "a\nb\nC");

    for (const std::string& file : {std::string("crlf.txt"), std::string("tail.txt")}) {
        SCOPED_TRACE(file);
        auto listing = read_git_diff_hunks(repo.str(), file, false);
        ASSERT_TRUE(listing) << listing.error();
        ASSERT_EQ(listing->hunks.size(), 1u);
        for (const auto& line : listing->hunks[0].lines) EXPECT_FALSE(line.content.ends_with('\r'));
        if (file == "tail.txt") {
            const auto& last = listing->hunks[0].lines.back();
            EXPECT_EQ(last.origin, "\\");
            EXPECT_EQ(last.content, "\\ No newline at end of file");
        }
        ASSERT_TRUE(apply_hunk(repo.str(), file, listing->hunks[0].header, false));
        // The index now holds exactly the work-tree bytes.
        EXPECT_EQ(repo.git({"show", ":" + file}), repo.read(file));
    }
}

TEST(GitHunkTest, AFileEmptiedUnderLineEndConversionIsDiffedWithoutCrashing) {
    // libgit2's line-end filter aborts the process on an empty work-tree file; git diffs it instead.
    TestRepo repo;
    repo.git({"config", "core.autocrlf", "true"});
    repo.write("emptied.txt", "one\ntwo\n");
    repo.commit_all("base");
    repo.write("emptied.txt", "");
    auto diff = read_git_diff(repo.str(), "emptied.txt");
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_NE(diff->diff_text.find("-one\n-two\n"), std::string::npos) << diff->diff_text;
    EXPECT_FALSE(diff->is_binary);
    auto hunks = read_git_diff_hunks(repo.str(), "emptied.txt", false);
    ASSERT_TRUE(hunks) << hunks.error();
    ASSERT_EQ(hunks->hunks.size(), 1u);
    ASSERT_TRUE(apply_hunk(repo.str(), "emptied.txt", hunks->hunks[0].header, false));
    EXPECT_EQ(repo.git({"show", ":emptied.txt"}), "");
    auto status = collect_git_status(repo.str());
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 1u);
    EXPECT_EQ((*status)[0].deletions, 2u);
}

TEST(GitHunkTest, HeaderParsingAndUntrackedOrBinaryFilesHaveNoHunks) {
    auto hunks = parse_hunks("diff --git a/x b/x\n@@ -3 +4 @@ ctx\n-a\n+b\n\n@@ -0,0 +1,2 @@\n+n\n@@ bad\n x\n");
    ASSERT_EQ(hunks.size(), 3u);
    EXPECT_EQ(std::tie(hunks[0].old_start, hunks[0].old_lines, hunks[0].new_start, hunks[0].new_lines),
              std::make_tuple(3u, 1u, 4u, 1u));
    ASSERT_EQ(hunks[0].lines.size(), 3u);
    EXPECT_EQ(hunks[0].lines[2].origin, " ");  // an unmarked (empty) line counts as context
    EXPECT_EQ(std::tie(hunks[1].old_start, hunks[1].old_lines), std::make_tuple(0u, 0u));
    EXPECT_EQ(std::tie(hunks[2].old_start, hunks[2].old_lines, hunks[2].new_start, hunks[2].new_lines),
              std::make_tuple(0u, 0u, 0u, 0u));

    TestRepo repo;
    repo.write("bin.dat", std::string("\0\1\2", 3));
    repo.commit_all("base");
    repo.write("bin.dat", std::string("\0\1\3", 3));
    repo.write("new.txt", "untracked\n");
    for (const std::string& file : {std::string("bin.dat"), std::string("new.txt")}) {
        auto listing = read_git_diff_hunks(repo.str(), file, false);
        ASSERT_TRUE(listing) << listing.error();
        EXPECT_TRUE(listing->hunks.empty());
        EXPECT_EQ(apply_hunk(repo.str(), file, "@@ -1 +1 @@", false).error(), "未找到匹配的 hunk");
    }
    auto diff = read_git_diff(repo.str(), "bin.dat");
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->is_binary);
}

TEST(GitLiteralPathTest, AGlobNameTakesOnlyItself) {
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("[ab].txt", "glob\n");
    repo.commit_all("base");
    repo.write("a.txt", "a changed\n");
    repo.write("b.txt", "b changed\n");
    repo.write("[ab].txt", "glob changed\n");

    // The diff of "[ab].txt" holds that file alone.
    auto diff = read_git_diff(repo.str(), "[ab].txt");
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_NE(diff->diff_text.find("glob changed"), std::string::npos);
    EXPECT_EQ(diff->diff_text.find("a changed"), std::string::npos);
    auto hunks = read_git_diff_hunks(repo.str(), "[ab].txt", false);
    ASSERT_EQ(hunks->hunks.size(), 1u);
    ASSERT_TRUE(apply_hunk(repo.str(), "[ab].txt", hunks->hunks[0].header, false));
    EXPECT_EQ(staged_names(repo), "[ab].txt\n");

    ASSERT_TRUE(stage_files(repo.str(), {"[ab].txt"}));
    EXPECT_EQ(staged_names(repo), "[ab].txt\n");
    repo.git({"add", "a.txt", "b.txt"});
    ASSERT_TRUE(unstage_files(repo.str(), {"[ab].txt"}));
    EXPECT_EQ(staged_names(repo), "a.txt\nb.txt\n");

    // Discarding the glob restores it alone.
    ASSERT_TRUE(discard_changes(repo.str(), {"[ab].txt"}));
    EXPECT_EQ(repo.read("[ab].txt"), "glob\n");
    EXPECT_EQ(repo.read("a.txt"), "a changed\n");
}

TEST(GitStagingTest, StageUnstageAndCommitWholeFiles) {
    TestRepo repo;
    // Without commits: unstaging removes index entries; unknown paths and an empty list are fine.
    repo.write("first.txt", "1\n");
    ASSERT_TRUE(stage_files(repo.str(), {"first.txt"}));
    ASSERT_TRUE(unstage_files(repo.str(), {"first.txt", "never.txt"}));
    ASSERT_TRUE(unstage_files(repo.str(), {}));
    EXPECT_EQ(repo.git({"ls-files"}), "");

    auto committed = create_commit(repo.str(), "-starts with a dash\n\nbody", {"first.txt"});
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->commit_oid, repo.git({"rev-parse", "HEAD"}).substr(0, 40));
    EXPECT_EQ(committed->message, "-starts with a dash\n\nbody");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "-starts with a dash\n");

    // A deletion and a new file are staged by --all; unstaging puts HEAD's version back.
    repo.write("second.txt", "2\n");
    fs::remove(repo.path() / "first.txt");
    ASSERT_TRUE(stage_files(repo.str(), {"first.txt", "second.txt"}));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "D  first.txt\nA  second.txt\n");
    ASSERT_TRUE(unstage_files(repo.str(), {"first.txt", "second.txt"}));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " D first.txt\n?? second.txt\n");
    auto empty = unstage_files(repo.str(), {});
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("取消暂存失败: ")) << empty.error();

    // Nothing staged: git refuses, and its own words come back.
    repo.git({"checkout", "--", "first.txt"});
    auto nothing = create_commit(repo.str(), "nothing", {});
    ASSERT_FALSE(nothing);
    EXPECT_NE(nothing.error().find("nothing added to commit"), std::string::npos) << nothing.error();

    auto amended = amend_commit(repo.str(), "amended", {"second.txt"});
    ASSERT_TRUE(amended) << amended.error();
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "amended\n");
    EXPECT_EQ(repo.git({"ls-files"}), "first.txt\nsecond.txt\n");

    // A hook that rejects the commit: its text is the failure.
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho 'rejected by hook' >&2\nexit 1\n");
    ::chmod((repo.path() / ".git/hooks/pre-commit").c_str(), 0755);
    repo.write("third.txt", "3\n");
    auto rejected = create_commit(repo.str(), "three", {"third.txt"});
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().find("rejected by hook"), std::string::npos) << rejected.error();
}

TEST(GitStagingTest, WritesAreRefusedDuringAMerge) {
    TestRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("c.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "main"});
    repo.write("c.txt", "main\n");
    repo.commit_all("main");
    repo.git({"merge", "other"}, false);
    const std::string refused = "当前 Git 操作（merge）尚未完成；请先在冲突面板完成、继续或中止该操作";
    EXPECT_EQ(stage_files(repo.str(), {"c.txt"}).error(), refused);
    EXPECT_EQ(unstage_files(repo.str(), {"c.txt"}).error(), refused);
    EXPECT_EQ(discard_changes(repo.str(), {"c.txt"}).error(), refused);
    EXPECT_EQ(create_commit(repo.str(), "m", {}).error(), refused);
    EXPECT_EQ(apply_hunk(repo.str(), "c.txt", "@@ -1 +1 @@", false).error(), refused);
    EXPECT_EQ(repo.read("c.txt").substr(0, 7), "<<<<<<<");
}

TEST(GitDiscardTest, TrackedFilesAreRestoredAndUntrackedOnesGoToTheTrash) {
    const fs::path trash = mivora::testing::trash_data_home() / "Trash";
    ASSERT_FALSE(trash.parent_path().empty());
    TestRepo repo;
    repo.write("tracked.txt", "kept\n");
    repo.write("both.txt", "base\n");
    repo.commit_all("base");
    repo.write("tracked.txt", "edited\n");
    repo.write("both.txt", "staged\n");
    repo.git({"add", "both.txt"});
    repo.write("both.txt", "staged and more\n");
    const std::string name = "untracked-" + repo.temp().filename().string() + ".txt";
    repo.write("folder/" + name, "precious\n");

    ASSERT_TRUE(discard_changes(repo.str(), {"tracked.txt", "both.txt", "folder/" + name, "unknown.txt", "tracked.txt"}));
    EXPECT_EQ(repo.read("tracked.txt"), "kept\n");
    EXPECT_EQ(repo.read("both.txt"), "staged\n");  // the staged change stays
    EXPECT_FALSE(fs::exists(repo.path() / "folder" / name));
    EXPECT_EQ(testing::read_file(trash / "files" / name), "precious\n");
    const std::string info = testing::read_file(trash / "info" / (name + ".trashinfo"));
    EXPECT_NE(info.find("Path="), std::string::npos);
    EXPECT_NE(info.find(name), std::string::npos);
}

TEST(GitDiscardTest, AnUntrackedLinkLeadingOutOfTheProjectIsRefused) {
    TestRepo repo;
    repo.write("tracked.txt", "x\n");
    repo.commit_all("base");
    testing::write_file(repo.temp() / "outside" / "secret.txt", "outside\n");
    fs::create_symlink(repo.temp() / "outside" / "secret.txt", repo.path() / "link.txt");
    for (const std::string& path : {std::string("link.txt")}) {
        auto r = discard_changes(repo.str(), {path});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "拒绝丢弃项目目录之外的路径: " + path);
    }
    EXPECT_TRUE(fs::is_symlink(repo.path() / "link.txt"));
    EXPECT_EQ(testing::read_file(repo.temp() / "outside" / "secret.txt"), "outside\n");

    // A link to a file inside the project goes to the trash itself; its target stays.
    (void)mivora::testing::trash_data_home();
    const std::string inner = "inner-link-" + repo.temp().filename().string();
    fs::create_symlink(repo.path() / "tracked.txt", repo.path() / inner);
    ASSERT_TRUE(discard_changes(repo.str(), {inner}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / inner)));
    EXPECT_EQ(repo.read("tracked.txt"), "x\n");
}

TEST(GitPathGuardTest, PathsThatLeaveTheWorkTreeAreRefusedBeforeAnythingRuns) {
    TestRepo repo;
    repo.write("inside.txt", "1\n");
    repo.commit_all("base");
    testing::write_file(repo.temp() / "outside.txt", "secret\n");
    fs::create_symlink(repo.temp() / "outside.txt", repo.path() / "leak.txt");
    for (const std::string& path :
         {std::string(""), std::string("../outside.txt"), std::string("a/../../outside.txt"), std::string("/etc/passwd"),
          std::string("C:/Windows"), std::string("leak.txt")}) {
        SCOPED_TRACE(path);
        const std::string refused = "拒绝访问工作树之外的路径: " + path;
        EXPECT_EQ(read_git_diff(repo.str(), path).error(), refused);
        EXPECT_EQ(read_git_diff_content(repo.str(), path, std::nullopt, false).error(), refused);
        EXPECT_EQ(read_git_diff_hunks(repo.str(), path, false).error(), refused);
        EXPECT_EQ(apply_hunk(repo.str(), path, "@@ -1 +1 @@", false).error(), refused);
    }
    EXPECT_EQ(read_git_diff_content(repo.str(), "inside.txt", std::string(""), false).error(),
              "拒绝访问工作树之外的路径: ");

    const fs::path bare = repo.temp() / "bare.git";
    testing::run_in(repo.temp(), {"git", "init", "-q", "--bare", bare.string()});
    EXPECT_EQ(read_git_diff(bare.string(), "x").error(), "当前 Git 仓库没有可访问的工作树");
    EXPECT_TRUE(read_git_diff((repo.temp()).string(), "x").error().starts_with("打开 Git 仓库失败: "));
}

TEST(GitDiffContentTest, SidesLabelsAndKinds) {
    TestRepo repo;
    const std::string png("\x89PNG\r\n\x1a\n-data", 13);
    repo.write("pic.png", png);
    repo.write("text.txt", "old\n");
    repo.write("gone.txt", "was here\n");
    repo.write("empty.png", "");
    repo.commit_all("base");
    repo.write("pic.png", png + "more");
    repo.write("text.txt", "staged\n");
    repo.git({"add", "text.txt"});
    repo.write("text.txt", "work\n");
    repo.write("new.png", png);
    repo.write("latin1.txt", "caf\xe9\n");
    fs::remove(repo.path() / "gone.txt");

    auto work = read_git_diff_content(repo.str(), "text.txt", std::nullopt, false);
    ASSERT_TRUE(work) << work.error();
    EXPECT_EQ(work->original_content, "staged\n");
    EXPECT_EQ(work->modified_content, "work\n");
    EXPECT_EQ(work->original_label, "索引");
    EXPECT_EQ(work->modified_label, "工作树");
    EXPECT_EQ(work->content_kind, "text");
    auto staged = read_git_diff_content(repo.str(), "text.txt", std::nullopt, true);
    EXPECT_EQ(staged->original_content, "old\n");
    EXPECT_EQ(staged->modified_content, "staged\n");
    EXPECT_EQ(staged->original_label, "HEAD");

    auto picture = read_git_diff_content(repo.str(), "pic.png", std::nullopt, false);
    EXPECT_EQ(picture->content_kind, "image");
    EXPECT_TRUE(picture->is_binary);
    EXPECT_TRUE(picture->original_image->starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_TRUE(picture->modified_image.has_value());
    const json written = JsonCodec<GitDiffContentResult>::write(*picture);
    EXPECT_EQ(written["originalContent"], "");
    auto fresh = read_git_diff_content(repo.str(), "new.png", std::nullopt, false);
    EXPECT_FALSE(fresh->original_image);
    EXPECT_EQ(fresh->original_label, "HEAD");
    EXPECT_FALSE(JsonCodec<GitDiffContentResult>::write(*fresh).contains("originalImage"));

    EXPECT_EQ(read_git_diff_content(repo.str(), "empty.png", std::nullopt, false)->content_kind, "text");
    EXPECT_EQ(read_git_diff_content(repo.str(), "latin1.txt", std::nullopt, false)->content_kind, "binary");
    auto gone = read_git_diff_content(repo.str(), "gone.txt", std::nullopt, false);
    EXPECT_EQ(gone->original_content, "was here\n");
    EXPECT_EQ(gone->modified_content, "");

    // 8 MiB is read; one byte more is too large, in the work tree and in the index.
    repo.write("big.txt", std::string(kPreviewLimitBytes, 'x'));
    EXPECT_TRUE(read_git_diff_content(repo.str(), "big.txt", std::nullopt, false));
    repo.write("big.txt", std::string(kPreviewLimitBytes + 1, 'x'));
    EXPECT_EQ(read_git_diff_content(repo.str(), "big.txt", std::nullopt, false).error(), kPreviewTooLarge);
    repo.git({"add", "big.txt"});
    EXPECT_EQ(read_git_diff_content(repo.str(), "big.txt", std::nullopt, true).error(), kPreviewTooLarge);

    // git_diff: work-tree changes first, the staged ones once the work tree is clean.
    auto patch = read_git_diff(repo.str(), "text.txt");
    EXPECT_NE(patch->diff_text.find("-staged\n+work\n"), std::string::npos) << patch->diff_text;
    repo.git({"add", "text.txt"});
    patch = read_git_diff(repo.str(), "text.txt");
    EXPECT_NE(patch->diff_text.find("-old\n+work\n"), std::string::npos) << patch->diff_text;
}

}  // namespace
}  // namespace mivora::git

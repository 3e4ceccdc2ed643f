// Working-tree status against real git: every record kind matches what `git status
// --porcelain=v2 -z` says about the same tree, with the line counts of numstat and of the
// untracked files themselves; plus repository information and the reader's failures.
#include "features/git/git_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "core/utf8_text.hpp"
#include "features/git/git_test_repo.hpp"
#include "support/scoped_env.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;

using testing::TestRepo;
using Key = std::tuple<std::string, std::optional<std::string>, std::string, bool>;

// Maps one porcelain status letter to the status_type text the reader reports. A copy ('C') counts
// as "added", as the parse_porcelain_status checks below also expect. Any letter not listed gives
// an empty string.
std::string type_of(char code) {
    switch (code) {
        case 'A': return "added";
        case 'C': return "added";
        case 'D': return "deleted";
        case 'M': return "modified";
        case 'R': return "renamed";
        case 'T': return "typechange";
        default: return "";
    }
}

// The records that porcelain v2 describes, in the shape of GitFileStatus.
std::vector<Key> expected_from_v2(const std::string& output) {
    // Splits the -z output at each NUL. A trailing NUL leaves no empty last piece, because start
    // passes the end and the loop stops. Empty pieces between two NULs are kept and skipped later.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\0', start);
        if (end == std::string::npos) end = output.size();
        pieces.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    // Returns what follows the first `fields` spaces. Porcelain v2 puts the path after a fixed
    // number of space-separated fields, so spaces inside the path survive. For example, skipping 8
    // spaces of "1 .M N... 100644 100644 100644 h1 h2 with space.txt" leaves "with space.txt".
    auto after_fields = [](const std::string& line, int fields) {
        std::size_t pos = 0;
        for (int i = 0; i < fields; ++i) pos = line.find(' ', pos) + 1;
        return line.substr(pos);
    };
    std::vector<Key> keys;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& line = pieces[i];
        if (line.empty()) continue;
        // A '?' line is "? path", so the path starts after two bytes. The same lossy decoding is
        // used for the expected and the reported paths, so a name with an invalid byte still
        // compares equal.
        if (line[0] == '?') {
            keys.emplace_back(decode_utf8_lossy(line.substr(2)), std::nullopt, "untracked", false);
        } else if (line[0] == 'u') {
            keys.emplace_back(decode_utf8_lossy(after_fields(line, 10)), std::nullopt, "conflicted", false);
        } else if (line[0] == '1' || line[0] == '2') {
            // A type-2 line (rename or copy) has one extra field, the score, before the path. With
            // -z its source path is the next NUL-separated piece, so ++i consumes it and it is
            // never read as a record of its own.
            const bool renamed = line[0] == '2';
            const std::string path = decode_utf8_lossy(after_fields(line, renamed ? 9 : 8));
            std::optional<std::string> source;
            if (renamed) source = decode_utf8_lossy(pieces[++i]);
            // Each changed side gives its own record: X (the index) is staged and Y (the work
            // tree) is unstaged, while '.' marks an unchanged side. So "MM" yields two records and
            // ".M" yields one.
            for (const auto& [code, staged] : {std::pair{line[2], true}, std::pair{line[3], false}}) {
                if (code == '.') continue;
                // Only a side whose own letter is R or C carries the source. In the "RM" of
                // new.txt, the staged rename gets old.txt and the work-tree change gets none,
                // which the new.txt checks below rely on.
                const bool with_source = code == 'R' || code == 'C';
                keys.emplace_back(path, with_source ? source : std::nullopt, type_of(code), staged);
            }
        }
    }
    return keys;
}

// Projects the reader's records into the same tuple shape. After sorting, the two lists can be
// compared whole, regardless of record order and without the line counts.
std::vector<Key> keys_of(const std::vector<GitFileStatus>& records) {
    std::vector<Key> keys;
    for (const auto& r : records) keys.emplace_back(r.path, r.old_path, r.status_type, r.staged);
    return keys;
}

// Returns the first record for this path on the given side, or nullptr when there is none. The
// pointer points into `records`.
const GitFileStatus* find(const std::vector<GitFileStatus>& records, const std::string& path, bool staged) {
    for (const auto& r : records)
        if (r.path == path && r.staged == staged) return &r;
    return nullptr;
}

// The tree covers these cases: a file staged and then edited (MM), a staged rename edited
// afterwards (RM), a name with a space, a glob-like name, a binary file, a deletion, a file
// replaced by a symlink and a staged new file. Untracked names include one with a newline, one
// with an invalid UTF-8 byte, one containing a NUL, an empty file, one with no final newline and a
// nested folder.
TEST(GitStatusTest, EveryRecordKindMatchesPorcelainV2AndCarriesItsCounts) {
    TestRepo repo;
    repo.write("mm.txt", "one\ntwo\n");
    repo.write("old.txt", "alpha\nbeta\ngamma\n");
    repo.write("with space.txt", "x\n");
    repo.write("a.txt", "a\n");
    repo.write("[ab].txt", "glob\n");
    // The (pointer, length) constructor is needed because the literal starts with a NUL, where the
    // plain constructor would stop; 9 covers the three control bytes and "binary".
    repo.write("bin.dat", std::string("\0\1\2binary", 9));
    repo.write("deleted.txt", "gone soon\n");
    repo.write("link-to-be.txt", "file\n");
    repo.commit_all("base");

    repo.write("mm.txt", "one\nTWO\n");
    repo.git({"add", "mm.txt"});
    repo.write("mm.txt", "one\nTWO\nthree\n");
    repo.git({"mv", "old.txt", "new.txt"});
    repo.write("new.txt", "alpha\nbeta\ngamma\ndelta\n");
    repo.write("with space.txt", "y\n");
    repo.write("[ab].txt", "glob changed\n");
    repo.write("bin.dat", std::string("\0\3\4binary!", 10));
    fs::remove(repo.path() / "deleted.txt");
    fs::remove(repo.path() / "link-to-be.txt");
    fs::create_symlink("a.txt", repo.path() / "link-to-be.txt");
    repo.write("added.txt", "new\nfile\n");
    repo.git({"add", "added.txt"});
    repo.write("line\nbreak.txt", "n\n");
    repo.write(std::string("bad\xff.txt"), "b\n");
    repo.write("nul.txt", std::string("a\0b\n", 4));
    repo.write("empty.txt", "");
    repo.write("two.txt", "a\nb");
    repo.write("dir/deep/inner.txt", "1\n2\n3\n");

    auto records = collect_git_status(repo.str());
    ASSERT_TRUE(records) << records.error();
    auto expected = expected_from_v2(repo.git({"status", "--porcelain=v2", "-z", "-uall"}));
    auto got = keys_of(*records);
    // Sorting both sides makes the comparison independent of the order in which the reader emits
    // records.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);

    // MM: two records, the staged one first, each with its own side's counts.
    auto mm_staged = std::find_if(records->begin(), records->end(), [](auto& r) { return r.path == "mm.txt"; });
    // find_if stops at the first mm.txt record, so asserting staged on it checks the order, not
    // only that the record exists.
    ASSERT_NE(mm_staged, records->end());
    EXPECT_TRUE(mm_staged->staged);
    // Staged side: "one\ntwo\n" becomes "one\nTWO\n", one line out and one in. The work side
    // compares the index's "one\nTWO\n" with "one\nTWO\nthree\n", which adds one line only.
    EXPECT_EQ(mm_staged->insertions, 1u);
    EXPECT_EQ(mm_staged->deletions, 1u);
    const auto* mm_work = find(*records, "mm.txt", false);
    ASSERT_NE(mm_work, nullptr);
    EXPECT_EQ(mm_work->insertions, 1u);
    EXPECT_EQ(mm_work->deletions, 0u);
    // RM: the staged rename counts the whole new file (numstat without renames).
    const auto* renamed = find(*records, "new.txt", true);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->status_type, "renamed");
    EXPECT_EQ(renamed->old_path, "old.txt");
    // git mv left old.txt's three lines in the index under new.txt. Without rename detection,
    // numstat sees new.txt as added with 3 lines; the fourth line ("delta") exists only in the
    // work tree.
    EXPECT_EQ(renamed->insertions, 3u);
    const auto* renamed_work = find(*records, "new.txt", false);
    ASSERT_NE(renamed_work, nullptr);
    EXPECT_EQ(renamed_work->old_path, std::nullopt);

    struct Counts {
        std::string path;
        std::optional<std::uint64_t> insertions, deletions;
    };
    // Binary content has no counts, whether tracked (bin.dat, shown by numstat as "-") or
    // untracked (nul.txt with its NUL byte). two.txt counts 2 although its last line has no
    // newline. The newline, space and bracket names check that unusual paths still find their
    // counts.
    for (const Counts& c : std::vector<Counts>{{"bin.dat", std::nullopt, std::nullopt},
                                               {"nul.txt", std::nullopt, std::nullopt},
                                               {"empty.txt", 0, 0},
                                               {"two.txt", 2, 0},
                                               {"line\nbreak.txt", 1, 0},
                                               {"dir/deep/inner.txt", 3, 0},
                                               {"with space.txt", 1, 1},
                                               {"[ab].txt", 1, 1}}) {
        // Labels any failure in this shared loop body with the path being checked.
        SCOPED_TRACE(c.path);
        const auto* r = find(*records, c.path, false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->insertions, c.insertions);
        EXPECT_EQ(r->deletions, c.deletions);
    }
    // The 0xFF byte in the file name comes back as U+FFFD (EF BF BD in UTF-8), so the lookup uses
    // the replaced name.
    EXPECT_NE(find(*records, "bad\xEF\xBF\xBD.txt", false), nullptr);
    EXPECT_EQ(find(*records, "a.txt", false), nullptr);  // the glob's namesake is unchanged
}

// Both branches change both.txt (UU) and both add added.txt with different content (AA). main
// deletes gone.txt while other edits it (DU).
TEST(GitStatusTest, ConflictsGiveOneRecordEach) {
    TestRepo repo;
    repo.write("both.txt", "base\n");
    repo.write("gone.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("both.txt", "other\n");
    repo.write("added.txt", "other\n");
    repo.write("gone.txt", "other change\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "main"});
    repo.write("both.txt", "main\n");
    repo.write("added.txt", "main\n");
    fs::remove(repo.path() / "gone.txt");
    repo.commit_all("main");
    // The merge stops on conflicts with a non-zero exit, so expect_success is false to keep run_in
    // from failing the test.
    repo.git({"merge", "other"}, false);

    auto records = collect_git_status(repo.str());
    ASSERT_TRUE(records) << records.error();
    auto expected = expected_from_v2(repo.git({"status", "--porcelain=v2", "-z", "-uall"}));
    auto got = keys_of(*records);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // A conflicted path gives one record rather than one per side, so three paths give exactly
    // three records.
    ASSERT_EQ(records->size(), 3u);  // UU, AA, DU
    for (const auto& r : *records) EXPECT_EQ(r.status_type, "conflicted");
}

TEST(GitStatusTest, PorcelainRecordsAndTheirFaults) {
    // The explicit length keeps the embedded NULs: 11 + 1 + 8 + 1 + 11 = 32 bytes, stopping before
    // the literal's last NUL. The copy's source follows it as its own piece.
    auto copy = parse_porcelain_status(std::string("C  copy.txt\0orig.txt\0 D gone.txt\0", 32));
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_EQ(copy->size(), 2u);
    EXPECT_EQ((*copy)[0].status_type, "added");
    EXPECT_EQ((*copy)[0].old_path, "orig.txt");
    EXPECT_TRUE((*copy)[0].staged);
    EXPECT_EQ((*copy)[1].status_type, "deleted");
    EXPECT_FALSE((*copy)[1].staged);

    struct Bad {
        std::string output;
        std::string error;
    };
    // Each malformed record fails the whole parse with its own message. "M" and "MMxpath" lack the
    // two letters, a space and a path. The rename has no source piece after its NUL. 'Z' is no
    // known letter.
    for (const Bad& bad : std::vector<Bad>{{"M", "Invalid git status record"},
                                           {"MMxpath", "Invalid git status record"},
                                           {std::string("R  new.txt\0", 11), "Missing source path in git status rename"},
                                           {"Z  x.txt", "Unsupported git status code: Z"}}) {
        auto r = parse_porcelain_status(bad.output);
        ASSERT_FALSE(r) << bad.output;
        EXPECT_EQ(r.error(), bad.error);
    }

    // "-" counts (binary) give two empty optionals, and a leading '+' is accepted ("+2" reads as
    // 2). The two-field "x\ty" adds no entry.
    auto counts = parse_numstat(std::string("3\t1\ta.txt\0-\t-\tbin\0+2\t0\tb\0x\ty\0", 36));
    EXPECT_EQ(counts["a.txt"], std::make_pair(std::optional<std::uint64_t>(3), std::optional<std::uint64_t>(1)));
    EXPECT_EQ(counts["bin"], std::make_pair(std::optional<std::uint64_t>(), std::optional<std::uint64_t>()));
    EXPECT_EQ(counts["b"].first, 2u);
    // operator[] would insert a missing key, so checking the size last also proves that a.txt, bin
    // and b were already present.
    EXPECT_EQ(counts.size(), 3u);
}

TEST(GitStatusTest, CaseCollisionDropsOnlyTheUnstagedDeletionOfAFileStillOnDisk) {
    TestRepo repo;
    const std::set<std::string> collisions = {"docs/readme.md"};
    repo.write("Docs/Readme.md", "x\n");
    // The fields in order are path, old_path, status_type, staged and then the two counts, which
    // are left empty here.
    GitFileStatus deleted{"docs/readme.md", std::nullopt, "deleted", false, std::nullopt, std::nullopt};
    // "docs/readme.md" is not on disk on a case-sensitive volume: the deletion is real and kept.
    EXPECT_TRUE(keep_status_entry(collisions, repo.path(), deleted));
    GitFileStatus present{"Docs/Readme.md", std::nullopt, "deleted", false, std::nullopt, std::nullopt};
    // The entry naming the file as it exists on disk is dropped while it is an unstaged deletion,
    // and kept once it is staged.
    EXPECT_FALSE(keep_status_entry(collisions, repo.path(), present));
    present.staged = true;
    EXPECT_TRUE(keep_status_entry(collisions, repo.path(), present));
}

TEST(GitStatusTest, RepositoryInformationAndInit) {
    TestRepo repo;
    auto unborn = read_repo_info(repo.str());
    ASSERT_TRUE(unborn) << unborn.error();
    EXPECT_TRUE(unborn->is_repo);
    // A repository with no commit yet still reports branch information: the name reads "HEAD", and
    // it is not counted as detached.
    EXPECT_EQ(unborn->branch_info->branch_name, "HEAD");
    EXPECT_FALSE(unborn->branch_info->is_detached);
    EXPECT_EQ(unborn->branch_info->operation_state, "clean");

    repo.write("f.txt", "1\n");
    repo.commit_all("one");
    repo.git({"checkout", "-q", "-b", "feature"});
    // Builds the upstream by hand: a remote-tracking ref at the first commit plus branch config
    // naming origin. The URL leads nowhere, so the one commit made afterwards makes the branch 1
    // ahead and 0 behind without any network access.
    repo.git({"update-ref", "refs/remotes/origin/feature", "HEAD"});
    repo.git({"config", "branch.feature.remote", "origin"});
    repo.git({"config", "branch.feature.merge", "refs/heads/feature"});
    repo.git({"config", "remote.origin.url", "/nonexistent"});
    repo.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    repo.write("f.txt", "2\n");
    repo.commit_all("two");
    auto info = read_git_branch_info(repo.str());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->branch_name, "feature");
    EXPECT_EQ(info->ahead, 1);
    EXPECT_EQ(info->behind, 0);

    // Detaching at the same commit makes the name "HEAD", and ahead drops back to 0.
    repo.git({"checkout", "-q", "--detach"});
    info = read_git_branch_info(repo.str());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->branch_name, "HEAD");
    EXPECT_TRUE(info->is_detached);
    EXPECT_EQ(info->ahead, 0);

    // A subfolder and a plain folder are no repository; git_branch_info refuses them.
    fs::create_directories(repo.path() / "sub");
    auto sub = read_repo_info((repo.path() / "sub").string());
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->is_repo);
    EXPECT_FALSE(sub->branch_info);
    auto refused = read_git_branch_info((repo.path() / "sub").string());
    ASSERT_FALSE(refused);
    // The refusal keeps a fixed prefix and appends libgit2's error code, here NotFound (-3).
    EXPECT_TRUE(refused.error().starts_with("打开 Git 仓库失败: ")) << refused.error();
    EXPECT_NE(refused.error().find("; code=NotFound (-3)"), std::string::npos) << refused.error();

    // Init: a new folder becomes a repository; a file or a missing folder is refused.
    const fs::path fresh = repo.temp() / "fresh";
    fs::create_directories(fresh);
    ASSERT_TRUE(init_git_repository(fresh.string()));
    EXPECT_TRUE(read_repo_info(fresh.string())->is_repo);
    // Re-initialising leaves HEAD where it was, still detached from the checkout above.
    ASSERT_TRUE(init_git_repository(repo.str()));  // re-initialising keeps the history
    EXPECT_EQ(read_git_branch_info(repo.str())->is_detached, true);
    // A regular file and a missing path are refused with the same message.
    EXPECT_EQ(init_git_repository((repo.path() / "f.txt").string()).error(), "Project directory does not exist");
    EXPECT_EQ(init_git_repository((repo.temp() / "missing").string()).error(), "Project directory does not exist");

    // A damaged repository (a ".git" file pointing nowhere) is an error, not "no repository".
    const fs::path damaged = repo.temp() / "damaged";
    fs::create_directories(damaged);
    // Writes a ".git" file whose gitdir line points to a folder that does not exist.
    testing::write_file(damaged / ".git", "gitdir: /nonexistent/place\n");
    auto broken = read_repo_info(damaged.string());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("读取 Git 仓库失败: ")) << broken.error();
}

TEST(GitStatusTest, FailuresOfTheReader) {
    TestRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("one");
    {
        // PATH names a folder that is never created, so no git can be found and the first command
        // the reader spawns fails to start. The inner block ends no_git before the next call.
        mivora::testing::ScopedEnv no_git("PATH", (repo.temp() / "empty-bin").string());
        auto r = collect_git_status(repo.str());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Failed to execute git diff --numstat: ")) << r.error();
    }
    // The temporary folder contains the repository but is not one itself, so opening fails with
    // the same prefix that read_git_branch_info uses.
    auto not_repo = collect_git_status(repo.temp().string());
    ASSERT_FALSE(not_repo);
    EXPECT_TRUE(not_repo.error().starts_with("打开 Git 仓库失败: ")) << not_repo.error();

    // A bare repository opens, but git status refuses to work without a work tree.
    const fs::path bare = repo.temp() / "bare.git";
    testing::run_in(repo.temp(), {"git", "init", "-q", "--bare", bare.string()});
    auto bare_status = collect_git_status(bare.string());
    ASSERT_FALSE(bare_status);
    // Either git command may be the one that reports the bare repository, so both prefixes are
    // accepted.
    EXPECT_TRUE(bare_status.error().starts_with("git diff --numstat failed: ") ||
                bare_status.error().starts_with("git status failed: "))
        << bare_status.error();

    // A repository of another user: libgit2's ownership check refuses to open it (Debian's
    // libgit2 1.5 reports it as the missing "safe.directory" setting).
    if (::geteuid() == 0) {
        // Only root can give the folder to uid 65534, so this case runs only as root and is
        // skipped otherwise.
        const fs::path foreign = repo.temp() / "foreign";
        fs::create_directories(foreign);
        testing::run_in(foreign, {"git", "init", "-q"});
        testing::run_in(foreign, {"chown", "-R", "65534:65534", foreign.string()});
        auto r = collect_git_status(foreign.string());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("打开 Git 仓库失败: ")) << r.error();
        EXPECT_NE(r.error().find("; class="), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace mivora::git

// Conflict detail and resolution against real git conflicts: each resolution stages what it should
// and nothing else, the fingerprint catches every change it covers, and bad input is refused before
// anything is written or staged.
#include "features/git_conflicts/git_conflict.hpp"

#include <gtest/gtest.h>

#include "conflict_repo.hpp"

namespace mivora::git {
namespace {

using testing::TestRepo;

// The stages the index holds for a path, as "1 2 3" (empty when resolved).
std::string stages_of(const TestRepo& repo, const std::string& path) {
    // `git ls-files -s` prints one line per index entry as "mode object stage<TAB>path"; the "--"
    // stops a path from being read as an option.
    const std::string listing = repo.git({"ls-files", "-s", "--", path});
    std::string stages;
    std::size_t at = 0;
    // Each tab ends one entry's metadata, and the stage is the field just before it. "100644 <id>
    // 2\tf.txt" gives "2", so a three-way conflict gives "1 2 3", a resolved path "0", and no
    // entry at all an empty string.
    while ((at = listing.find('\t', at)) != std::string::npos) {
        // rfind searches back from the tab to the space before the stage field, and +1 steps past
        // that space.
        const std::size_t start = listing.rfind(' ', at) + 1;
        if (!stages.empty()) stages += " ";
        stages += listing.substr(start, at - start);
        // Stepping past this tab makes the next search start after it, so each entry is read once.
        ++at;
    }
    return stages;
}

TEST(GitConflictDetail, ReadsTheThreeStagesAndTheWorkTreeText) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    // The result is expected-like, and the test prints error() when the read fails.
    auto detail = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_TRUE(detail->has_conflict);
    // Only the fingerprint's length is fixed here; later tests compare revisions with each other
    // rather than recomputing them.
    EXPECT_EQ(detail->revision.size(), 64u);
    // Stage 2 (main, HEAD) becomes ours, stage 3 (topic) theirs and stage 1 base, all with
    // make_diverged's default texts.
    EXPECT_EQ(detail->ours_content, "ours\n");
    EXPECT_EQ(detail->theirs_content, "theirs\n");
    EXPECT_EQ(detail->base_content, "base\n");
    // merged_content is the work-tree file, which the stopped merge filled with conflict markers.
    ASSERT_TRUE(detail->merged_content);
    EXPECT_TRUE(has_conflict_markers(*detail->merged_content));

    // Key order is part of the JSON contract: the fields must come out in this order with these
    // camelCase names.
    const json written = write_json_of(*detail);
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"revision", "filePath", "hasConflict", "oursContent", "theirsContent",
                                              "baseContent", "mergedContent"}));

    // other.txt is unchanged on both branches, so reading it succeeds but gives no conflict, an
    // empty revision and no contents.
    auto clean = read_conflict_detail(repo.str(), "other.txt");
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->has_conflict);
    EXPECT_EQ(clean->revision, "");
    EXPECT_FALSE(clean->ours_content || clean->theirs_content || clean->base_content || clean->merged_content);
}

TEST(GitConflictDetail, MissingAndInvalidWorkTreeFilesAreStillFingerprinted) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    auto before = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(before);
    // The bytes 0xFF 0xFE are not valid UTF-8, so the work tree cannot be returned as text. The
    // revision still changes, so the fingerprint covers the raw bytes and not only the decoded
    // text.
    repo.write("f.txt", std::string("\xff\xfe bad", 6));
    auto invalid = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(invalid->merged_content);
    EXPECT_NE(invalid->revision, before->revision);
    // Deleting the file gives yet another revision, so a missing file and an unreadable file are
    // told apart, while the stage texts are still read from the index.
    std::filesystem::remove(repo.path() / "f.txt");
    auto missing = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->merged_content);
    EXPECT_NE(missing->revision, invalid->revision);
    EXPECT_EQ(missing->ours_content, "ours\n");
}

// Each operation's conflict resolved each way ends with the file staged at stage 0 holding the
// chosen text.
TEST(GitResolveConflict, EveryOperationAndResolutionStagesTheChosenText) {
    struct Case {
        std::string operation, resolution;
    };
    // Rebase is paired only with ours and edited, and cherry-pick only with theirs and edited.
    for (const Case& c : std::vector<Case>{{"merge", "ours"},        {"merge", "theirs"},  {"merge", "edited"},
                                           {"rebase", "ours"},       {"rebase", "edited"}, {"cherry-pick", "theirs"},
                                           {"cherry-pick", "edited"}, {"revert", "ours"},  {"revert", "edited"}}) {
        SCOPED_TRACE(c.operation + " " + c.resolution);
        TestRepo repo;
        testing::stop_in_conflict(repo, c.operation);
        auto detail = read_conflict_detail(repo.str(), "f.txt");
        ASSERT_TRUE(detail) << detail.error();
        ASSERT_TRUE(detail->has_conflict);
        std::optional<std::string> content;
        std::string expected;
        // For edited, the hand-written text is both the content sent and the result expected.
        // Otherwise the expected text is whatever stage text the detail reported for that side, so
        // the check holds whichever role the operation gives ours and theirs.
        if (c.resolution == "edited") expected = *(content = std::string("resolved by hand\n"));
        else expected = *(c.resolution == "ours" ? detail->ours_content : detail->theirs_content);
        // Passing the revision just read ties the resolution to that exact state.
        auto resolved = resolve_conflict(repo.str(), "f.txt", c.resolution, content, detail->revision);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(repo.read("f.txt"), expected);
        // Only a stage-0 entry means resolved. `git show :f.txt` then reads that staged blob to
        // prove it matches the work tree.
        EXPECT_EQ(stages_of(repo, "f.txt"), "0");
        EXPECT_EQ(repo.git({"show", ":f.txt"}), expected);
    }
}

TEST(GitResolveConflict, ModifyDeleteRemovesOrRestoresTheFile) {
    for (const std::string side : {"ours", "theirs"}) {
        SCOPED_TRACE(side);
        TestRepo repo;
        repo.write("f.txt", "base\n");
        repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "topic"});
        repo.write("f.txt", "changed on topic\n");
        repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
        // main deletes f.txt while topic edits it, so the merge stops in a modify/delete conflict
        // with no stage 2.
        repo.git({"rm", "-q", "f.txt"});
        repo.git({"commit", "-q", "-m", "delete"});
        repo.git({"merge", "topic"}, false);

        auto detail = read_conflict_detail(repo.str(), "f.txt");
        ASSERT_TRUE(detail) << detail.error();
        ASSERT_TRUE(detail->has_conflict);
        // With no stage 2 there is no ours text, which is not the same as an empty text.
        EXPECT_FALSE(detail->ours_content);
        EXPECT_EQ(detail->theirs_content, "changed on topic\n");
        // Without content, ours and theirs take the text of the chosen stage.
        auto resolved = resolve_conflict(repo.str(), "f.txt", side, std::nullopt, detail->revision);
        ASSERT_TRUE(resolved) << resolved.error();
        // Choosing the deleting side removes the file from both the work tree and the index,
        // leaving no entries. Choosing theirs restores topic's text at stage 0.
        if (side == "ours") {
            EXPECT_FALSE(std::filesystem::exists(repo.path() / "f.txt"));
            EXPECT_EQ(stages_of(repo, "f.txt"), "");
        } else {
            EXPECT_EQ(repo.read("f.txt"), "changed on topic\n");
            EXPECT_EQ(stages_of(repo, "f.txt"), "0");
        }
    }
}

TEST(GitResolveConflict, BinaryConflictTakesTheChosenBytes) {
    TestRepo repo;
    // Explicit lengths keep the embedded NUL bytes, which a plain literal would cut off.
    const std::string ours("\x00\x01ours\xff", 7), theirs("\x00\x02theirs\xfe", 9);
    testing::make_diverged(repo, ours, theirs, "b.bin");
    repo.git({"merge", "topic"}, false);
    auto detail = read_conflict_detail(repo.str(), "b.bin");
    ASSERT_TRUE(detail) << detail.error();
    ASSERT_TRUE(detail->has_conflict);
    ASSERT_TRUE(detail->theirs_content);
    // The text view replaces invalid bytes with U+FFFD (EF BF BD in UTF-8), so it is not
    // byte-exact.
    EXPECT_NE(detail->theirs_content->find("\xEF\xBF\xBD"), std::string::npos);  // lossy text
    // With no content and no revision, a theirs resolution is accepted, and the file gets the
    // stage's real bytes rather than the lossy text.
    ASSERT_TRUE(resolve_conflict(repo.str(), "b.bin", "theirs", std::nullopt, std::nullopt));
    EXPECT_EQ(repo.read("b.bin"), theirs);
    EXPECT_EQ(stages_of(repo, "b.bin"), "0");
}

// A glob-looking name is one file: resolving "*.txt" leaves "f.txt" in conflict.
TEST(GitResolveConflict, PathsAreLiteralPathspecs) {
    TestRepo repo;
    // A file literally named "*.txt" and f.txt both conflict. Read as a glob, the name would also
    // match f.txt.
    repo.write("*.txt", "base\n");
    repo.write("f.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("*.txt", "theirs star\n");
    repo.write("f.txt", "theirs f\n");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write("*.txt", "ours star\n");
    repo.write("f.txt", "ours f\n");
    repo.commit_all("ours");
    repo.git({"merge", "topic"}, false);

    auto detail = read_conflict_detail(repo.str(), "*.txt");
    ASSERT_TRUE(detail);
    ASSERT_TRUE(detail->has_conflict);
    const std::string f_before = repo.read("f.txt");
    ASSERT_TRUE(resolve_conflict(repo.str(), "*.txt", "theirs", std::nullopt, detail->revision));
    EXPECT_EQ(repo.read("*.txt"), "theirs star\n");
    EXPECT_EQ(repo.read("f.txt"), f_before);
    // f.txt keeps all three stages and its text, so only the literal path was resolved.
    EXPECT_EQ(stages_of(repo, "f.txt"), "1 2 3");
}

TEST(GitResolveConflict, AStaleFingerprintIsRefusedAndNothingIsStaged) {
    struct Change {
        const char* name;
        std::function<void(const TestRepo&)> apply;
    };
    // Each change comes after the detail is read and must make its revision stale: a work-tree
    // edit, a restaged path, HEAD moved back, or a new commit on top of HEAD.
    const std::vector<Change> changes = {
        {"edit", [](const TestRepo& r) { r.write("f.txt", "edited elsewhere\n"); }},
        {"stage the path", [](const TestRepo& r) {
             // hash-object -w stores other.txt as a blob and prints its 40-hex id with a newline,
             // hence substr. update-index then puts that blob at stage 0 for f.txt, replacing the
             // conflict stages.
             r.git({"update-index", "--cacheinfo", "100644," + r.git({"hash-object", "-w", "other.txt"}).substr(0, 40) + ",f.txt"});
         }},
        {"move HEAD", [](const TestRepo& r) { r.git({"update-ref", "HEAD", "HEAD~1"}); }},
        {"commit elsewhere", [](const TestRepo& r) {
             // This first commit is left unreferenced. The next line makes a child of HEAD with
             // the same tree and moves HEAD to it, so only HEAD's commit id differs.
             r.git({"commit-tree", "-m", "x", "HEAD^{tree}"});
             r.git({"update-ref", "HEAD", r.git({"commit-tree", "-p", "HEAD", "-m", "x", "HEAD^{tree}"}).substr(0, 40)});
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TestRepo repo;
        testing::stop_in_conflict(repo, "merge");
        auto detail = read_conflict_detail(repo.str(), "f.txt");
        ASSERT_TRUE(detail);
        change.apply(repo);
        // The state after the change is the baseline, so the checks below show that
        // resolve_conflict itself wrote nothing.
        const std::string on_disk = repo.read("f.txt");
        const std::string stages = stages_of(repo, "f.txt");
        auto resolved = resolve_conflict(repo.str(), "f.txt", "edited", std::string("mine\n"), detail->revision);
        ASSERT_FALSE(resolved);
        // Staleness is reported as a fixed code, not as a message.
        EXPECT_EQ(resolved.error(), "git-conflict-stale");
        EXPECT_EQ(repo.read("f.txt"), on_disk);
        EXPECT_EQ(stages_of(repo, "f.txt"), stages);
    }
}

// Staging is itself a change the fingerprint covers: a second resolution sent with the revision
// the first one used (a second tab, a repeated click) is refused and leaves the staged text.
TEST(GitResolveConflict, ARevisionIsStaleOnceTheConflictWasStaged) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    auto detail = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(detail);
    // The first resolution stages "first\n", and from then on detail->revision describes the state
    // before staging.
    ASSERT_TRUE(resolve_conflict(repo.str(), "f.txt", "edited", std::string("first\n"), detail->revision));
    for (const std::string mode : {"ours", "theirs", "edited"}) {
        SCOPED_TRACE(mode);
        // Only edited carries content; ours and theirs send none.
        const std::optional<std::string> content = mode == "edited" ? std::optional<std::string>("second\n") : std::nullopt;
        auto again = resolve_conflict(repo.str(), "f.txt", mode, content, detail->revision);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "git-conflict-stale");
        EXPECT_EQ(repo.read("f.txt"), "first\n");
        EXPECT_EQ(repo.git({"show", ":f.txt"}), "first\n");
        EXPECT_EQ(stages_of(repo, "f.txt"), "0");
    }
}

TEST(GitResolveConflict, RefusalsComeBeforeAnyWrite) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    auto detail = read_conflict_detail(repo.str(), "f.txt");
    ASSERT_TRUE(detail);
    const std::string conflicted = repo.read("f.txt");
    struct Case {
        const char* name;
        std::string path, mode;
        std::optional<std::string> content, revision;
        std::string error;  // a prefix of the expected error
    };
    // Every case must fail with the markers still on disk and stages 1 2 3 intact. An edited case
    // with no content falls back to the work-tree file, which still has markers. An empty error
    // prefix accepts any error.
    const std::vector<Case> cases = {
        {"content without revision", "f.txt", "edited", "x\n", std::nullopt, "git-conflict-stale"},
        {"not conflicted", "other.txt", "ours", std::nullopt, std::nullopt, "git-conflict-stale"},
        {"unknown mode", "f.txt", "both", std::nullopt, detail->revision, "未知的解决模式: both"},
        {"markers in content", "f.txt", "edited", "a\n=======\nb\n", detail->revision, std::string(kMarkersRemain)},
        {"markers left on disk", "f.txt", "edited", std::nullopt, detail->revision, std::string(kMarkersRemain)},
        {"leaves the work tree", "../f.txt", "ours", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_conflict(repo.str(), c.path, c.mode, c.content, c.revision);
        ASSERT_FALSE(resolved);
        // starts_with keeps the Chinese mode message and the markers message checked only by their
        // prefix.
        EXPECT_TRUE(resolved.error().starts_with(c.error)) << resolved.error();
        EXPECT_EQ(repo.read("f.txt"), conflicted);
        EXPECT_EQ(stages_of(repo, "f.txt"), "1 2 3");
    }
    // An indented separator is text, not a marker.
    ASSERT_TRUE(resolve_conflict(repo.str(), "f.txt", "edited", std::string("a\n =======\nb\n"), detail->revision));
    // The indented-separator resolution went through and staged the path at stage 0.
    EXPECT_EQ(stages_of(repo, "f.txt"), "0");
}

TEST(GitResolveConflict, AnIndexLockMeansBusyEvenWithAStaleRevision) {
    TestRepo repo;
    testing::stop_in_conflict(repo, "merge");
    // An empty index.lock is how git marks the index as in use. Busy is checked before staleness,
    // since the revision "stale" would otherwise give git-conflict-stale.
    testing::write_file(repo.path() / ".git" / "index.lock", "");
    auto resolved = resolve_conflict(repo.str(), "f.txt", "ours", std::nullopt, std::string("stale"));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "git-conflict-busy");
    EXPECT_EQ(stages_of(repo, "f.txt"), "1 2 3");
}

TEST(ConflictMarkers, LinesThatCountAsMarkers) {
    struct Case {
        std::string text;
        bool markers;
    };
    // A line counts when it starts at column 0 with a run of one marker character, of length seven
    // (or eight, as the "========" case shows), followed by end of line or white space, including
    // a no-break space. "a\n=======\t\nb" shows that lines after the first are checked too.
    const std::vector<Case> cases = {
        {"<<<<<<< HEAD\n", true},   {"=======", true},           {">>>>>>> topic\r\n", true},
        {"||||||| base", true},     {"========  \n", true},      {"a\n=======\t\nb", true},
        {"<<<<<<<\xC2\xA0x", true},  // no-break space is white space
        {" =======", false},        {"======", false},           {"=======x", false},
        {"<<<<<<<<<<a", false},     {"plain\ntext\n", false},    {"", false},
        {"==== ===", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_conflict_markers(c.text), c.markers) << c.text;
}

}  // namespace
}  // namespace mivora::git

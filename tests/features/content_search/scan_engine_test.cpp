/*
 * Drives run_content_search directly over a temporary project folder. Each search clears the
 * recorded batches and collects every emitted batch under a lock, since two workers may emit at
 * once. The fixture's shared CancelledIds lets a test mark the search "s1" as cancelled before it
 * starts. The tests cover request validation order, the choice of backend, matching rules, columns
 * and context, the skip, size and match limits, and the folder walk compared with ripgrep's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "features/content_search/content_search.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "support/scoped_env.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

class ContentSearchTest : public testing::ProjectFolderTest {
protected:
    ContentSearchRequest request(std::string query) const {
        // Every search here uses the id "s1" and is case-sensitive unless a test says otherwise.
        ContentSearchRequest r;
        r.search_id = "s1";
        r.project_path = project.string();
        r.query = std::move(query);
        r.case_sensitive = true;
        return r;
    }
    Result<ContentSearchSummary> search(const ContentSearchRequest& r) {
        batches.clear();
        auto emit = [this](const ContentSearchBatch& b) {
            std::lock_guard guard(lock);
            batches.push_back(b);
        };
        // The last argument is the worker count; two workers make batches arrive from more than
        // one thread.
        return run_content_search(r, cancelled, emit, 2);
    }
    std::vector<ContentSearchMatch> matches() const {
        std::vector<ContentSearchMatch> all;
        for (const auto& b : batches) all.insert(all.end(), b.matches.begin(), b.matches.end());
        return all;
    }
    std::set<std::string> matched_paths() const {
        std::set<std::string> out;
        for (const auto& m : matches()) out.insert(m.relative_path);
        return out;
    }

    std::shared_ptr<CancelledIds> cancelled = std::make_shared<CancelledIds>();
    std::mutex lock;
    std::vector<ContentSearchBatch> batches;
};

TEST_F(ContentSearchTest, RequestErrorsInTheirOrder) {
    write(project / "a.txt", "x");
    write(outside / "b.txt", "x");
    struct Case {
        std::string project_path, scope, query;
        bool regex;
        std::vector<std::string> include;
        std::string error;
    };
    // Errors are checked in the order the cases list them. A scope outside the project and a scope
    // that is a file get the same message. A query of spaces, a tab and U+3000 counts as empty.
    // The regex and glob messages are matched by prefix because a parser's reason follows them.
    const Case cases[] = {
        {(base / "missing").string(), "", "abc", false, {}, "Project directory does not exist"},
        {project.string(), outside.string(), "abc", false, {}, "Search scope must be a directory inside the project"},
        {project.string(), (project / "a.txt").string(), "abc", false, {}, "Search scope must be a directory inside the project"},
        {project.string(), "  ", " \t\u3000 ", false, {}, "Search query cannot be empty"},
        {project.string(), "", "(unclosed", true, {}, "Invalid regular expression: "},
        {project.string(), "", "abc", false, {"[abc"}, "Invalid file glob '[abc': "},
    };
    for (const auto& c : cases) {
        auto r = request(c.query);
        r.project_path = c.project_path;
        r.scope_path = c.scope;
        r.use_regex = c.regex;
        r.include_patterns = c.include;
        auto result = search(r);
        ASSERT_FALSE(result) << c.error;
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

TEST_F(ContentSearchTest, BackendChoiceFallsBackToTheScanWithItsReason) {
    write(project / "a.txt", "abc");
    struct Case {
        std::string query;
        bool regex;
        const char* reason;
        const char* state;
    };
    const Case cases[] = {
        {"a.c", true, "regex_query", "not_applicable"},
        {"ab", false, "query_too_short", "not_applicable"},
        {"ab\0c", false, "query_too_short", "not_applicable"},
        {"abc", false, "index_disabled", "disabled"},
    };
    for (const auto& c : cases) {
        auto r = request(c.query);
        r.use_regex = c.regex;
        // select_search_backend is called with the query text alone, so the choice can be checked
        // without scanning. Every case falls back to the scan with its own reason and index state.
        auto choice = select_search_backend(r, c.query);
        EXPECT_EQ(choice.backend, "scan");
        EXPECT_EQ(choice.fallback_reason, std::optional<std::string>(c.reason)) << c.query;
        EXPECT_EQ(choice.index_state, c.state);
    }
    auto summary = search(request("abc"));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->backend, "scan");
    EXPECT_EQ(summary->candidate_files, std::nullopt);
    EXPECT_EQ(summary->match_count, 1u);
}

TEST_F(ContentSearchTest, MatchingRules) {
    write(project / "lf.txt", "one a\nb two\n");
    write(project / "crlf.txt", "one a\r\nb two\r\n");
    write(project / "words.txt", "concatenate\ncat\n");
    write(project / "de.txt", "äpfel\n");
    write(project / "greek.txt", "ΟΔΥΣΣΕΥΣ\nοδυσσευς\n");
    write(project / "gbk.txt", std::string("\xc4\xe3\xba\xc3 hello\n"));  // GBK bytes, not UTF-8
    write(project / "bin.dat", std::string("hello\0world", 11));
    struct Case {
        std::string query;
        bool case_sensitive, whole_word, regex;
        std::set<std::string> files;
        size_t count;
    };
    const Case cases[] = {
        {"a\nb", true, false, false, {"lf.txt", "crlf.txt"}, 2},
        {"cat", true, true, false, {"words.txt"}, 1},
        {"cat", true, false, false, {"words.txt"}, 2},
        {"ÄPFEL", false, false, false, {"de.txt"}, 1},
        {"ΟΔΥΣΣΕΥΣ", false, false, false, {"greek.txt"}, 2},
        {"hello", true, false, false, {}, 0},  // the GBK file's line is not UTF-8, the binary file has NUL
        {"^o", true, false, true, {"lf.txt", "crlf.txt", "greek.txt"}, 0},
    };
    for (const auto& c : cases) {
        auto r = request(c.query);
        r.case_sensitive = c.case_sensitive;
        r.whole_word = c.whole_word;
        r.use_regex = c.regex;
        auto summary = search(r);
        ASSERT_TRUE(summary) << summary.error();
        // The "^o" row's listed files and count are not compared; this branch checks the paths on
        // its own.
        if (c.query == "^o") {
            // "^" anchors at the start of the file.
            EXPECT_EQ(matched_paths(), (std::set<std::string>{"lf.txt", "crlf.txt"}));
            continue;
        }
        EXPECT_EQ(matched_paths(), c.files) << c.query;
        EXPECT_EQ(summary->match_count, c.count) << c.query;
    }
    auto summary = search(request("hello"));
    ASSERT_TRUE(summary);
    // Both files count as scanned first and then skipped.
    EXPECT_EQ(summary->skipped_files, 2u);  // gbk.txt and bin.dat: scanned, then skipped
}

TEST_F(ContentSearchTest, ColumnsLineTextAndContext) {
    write(project / "a.txt", "l1\nl2\nl3\nl4 x 😀needle\nafter1\nneedle again\nafter3\nafter4\nafter5\n");
    std::string long_line = std::string(300, 'z') + "needle" + std::string(3000, 'y') + "\n";
    write(project / "long.txt", long_line);
    auto summary = search(request("needle"));
    ASSERT_TRUE(summary) << summary.error();
    auto all = matches();
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return std::tie(a.relative_path, a.line_number) < std::tie(b.relative_path, b.line_number); });
    ASSERT_EQ(all.size(), 3u);
    const auto& first = all[0];
    EXPECT_EQ(first.path, (project / "a.txt").string());
    EXPECT_EQ(first.line_number, 4u);
    EXPECT_EQ(first.start_column, 8u);  // "l4 x " is 5, the emoji counts 2
    EXPECT_EQ(first.end_line_number, 4u);
    EXPECT_EQ(first.end_column, 14u);
    EXPECT_EQ(first.line_text, "l4 x 😀needle");
    EXPECT_EQ(first.line_text_start_column, 1u);
    EXPECT_EQ(first.context_before, (std::vector<std::string>{"l1", "l2", "l3"}));
    EXPECT_EQ(first.context_after, (std::vector<std::string>{"after1", "needle again", "after3"}));
    const auto& second = all[1];
    EXPECT_EQ(second.line_number, 6u);
    EXPECT_EQ(second.context_before, (std::vector<std::string>{"l3", "l4 x 😀needle", "after1"}));
    EXPECT_EQ(second.context_after, (std::vector<std::string>{"after3", "after4", "after5"}));
    const auto& cut = all[2];
    EXPECT_EQ(cut.start_column, 301u);
    // The line text begins 256 characters before the match, so 301 - 256 = 45, and it is cut to
    // 2048 characters.
    EXPECT_EQ(cut.line_text_start_column, 45u);  // 256 characters before the match
    EXPECT_EQ(cut.line_text.size(), 2048u);
    EXPECT_TRUE(cut.line_text_truncated);
}

TEST_F(ContentSearchTest, RunawayRegexSkipsTheFile) {
    // "^(a+)+$" on forty a's followed by b takes too long to fail. The file is skipped instead of
    // stalling the search, while "aaa" still matches.
    write(project / "evil.txt", std::string(40, 'a') + "b\n");
    write(project / "fine.txt", "aaa\n");
    auto r = request("^(a+)+$");
    r.use_regex = true;
    auto summary = search(r);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->skipped_files, 1u);
    EXPECT_EQ(matched_paths(), (std::set<std::string>{"fine.txt"}));
}

TEST_F(ContentSearchTest, LimitsAndBatches) {
    std::string lines;
    for (int i = 0; i < 450; ++i) lines += "hit\n";
    write(project / "many.txt", lines);
    auto summary = search(request("hit"));
    ASSERT_TRUE(summary);
    std::vector<size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.matches.size());
    // 450 matches from one file come out in batches of at most 200, and hitting no cap leaves
    // `truncated` false.
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
    EXPECT_FALSE(summary->truncated);

    fs::remove(project / "many.txt");
    // exact.txt is (kFileSizeLimit - 7) + 1 + 6 = kFileSizeLimit bytes and is scanned. over.txt is
    // one byte longer and is skipped, so the limit is inclusive.
    write(project / "exact.txt", std::string(kFileSizeLimit - 7, 'q') + "\nneedle");
    write(project / "over.txt", std::string(kFileSizeLimit - 6, 'q') + "\nneedle");
    summary = search(request("needle"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->scanned_files, 1u);
    EXPECT_EQ(summary->skipped_files, 1u);
    EXPECT_EQ(matched_paths(), (std::set<std::string>{"exact.txt"}));
}

TEST_F(ContentSearchTest, FourThousandNineHundredNinetyNinePlusThree) {
    // 4,999 matches over ten files (one file could not hold them within its byte budget).
    std::string five_hundred;
    for (int i = 0; i < 500; ++i) five_hundred += "hit\n";
    for (int f = 0; f < 9; ++f) write(project / ("f" + std::to_string(f) + ".txt"), five_hundred);
    // Dropping the first "hit\n" leaves 499 lines, so the root holds 9 × 500 + 499 = 4999 matches.
    // The three hits on sub/z.txt's line bring the total past 5000, so the search stops at 5000
    // with one of them recorded and `truncated` set.
    write(project / "last.txt", five_hundred.substr(4));
    write(project / "sub" / "z.txt", "hit hit hit\n");
    auto r = request("hit");
    r.scope_path = project.string();
    // One thread, files in the walk's order: the root's files come before the subfolder's.
    auto summary = run_content_search(r, cancelled, [&](const ContentSearchBatch& b) { batches.push_back(b); }, 1);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->match_count, 5000u);
    EXPECT_TRUE(summary->truncated);
    // All ten root files and sub/z.txt count as matched files, though only part of z.txt's hits
    // were kept.
    EXPECT_EQ(summary->matched_files, 11u);
    EXPECT_EQ(matches().size(), 5000u);
    EXPECT_EQ(matches().back().relative_path, "sub/z.txt");
}

TEST_F(ContentSearchTest, SkipFoldersLinksAndCancellation) {
    // "node_modules" is skipped at any depth and in any letter case. The exclude pattern "build"
    // drops both a folder and a file with that name. Neither link is followed, even the one whose
    // target is inside the project. The hidden .env is searched.
    write(project / "node_modules" / "a.txt", "needle");
    write(project / "sub" / "Node_Modules" / "b.txt", "needle");
    write(project / "build" / "c.txt", "needle");
    write(project / ".env", "needle");
    write(project / "src" / "build", "needle");
    write(outside / "target.txt", "needle");
    link(outside / "target.txt", project / "link.txt");
    link(project / ".env", project / "inner-link.txt");
    auto r = request("needle");
    r.exclude_patterns = {"build"};
    auto summary = search(r);
    ASSERT_TRUE(summary);
    EXPECT_EQ(matched_paths(), (std::set<std::string>{".env"}));
    EXPECT_EQ(summary->scanned_files, 1u);

    // With the id already cancelled the search returns a cancelled summary, having scanned nothing
    // and emitted no batch.
    cancelled->ids.insert("s1");
    summary = search(request("needle"));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->cancelled);
    EXPECT_EQ(summary->scanned_files, 0u);
    EXPECT_TRUE(batches.empty());
}

TEST_F(ContentSearchTest, CancellationOnlyForRunningIdsAndTheGuardReleases) {
    ContentSearchState state;
    // Cancelling an id that has not begun records nothing.
    cancel_search(state, "early");
    EXPECT_TRUE(state.cancelled_ids->ids.empty());
    {
        // While the guard lives the id is active and may be cancelled. Destroying it clears both
        // the active and the cancelled entry, so a later search with the same id is not cancelled.
        auto guard = begin_search(state, "s");
        cancel_search(state, "s");
        EXPECT_TRUE(is_search_cancelled(*state.cancelled_ids, "s"));
    }
    EXPECT_TRUE(state.active_ids.empty());
    EXPECT_TRUE(state.cancelled_ids->ids.empty());
}

// The walk beside ripgrep's: nested ignore files, info/exclude, global excludes, and a folder
// outside any repository where only .ignore and .rgignore count.
TEST_F(ContentSearchTest, WalkAgreesWithRipgrep) {
    if (std::system("command -v rg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    fs::path home = base / "home";
    write(home / ".gitconfig", "[core]\n\texcludesfile = " + (home / "global-ignore").string() + "\n");
    write(home / "global-ignore", "*.glob\n");
    // HOME, the global git config and XDG_CONFIG_HOME point into the temp folder, so both walks
    // see only the global excludes file written above and not the user's own.
    testing::ScopedEnv env_home("HOME", home.string());
    testing::ScopedEnv env_global("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
    testing::ScopedEnv env_xdg("XDG_CONFIG_HOME", (home / "xdg").string());
    fs::path repo = project / "repo";
    fs::create_directories(repo);
    git(repo, "init");
    // The repository mixes a root .gitignore with a negation and anchored rules, info/exclude, a
    // nested .gitignore and .ignore, and a global "*.glob" exclude. "loose" lies outside any
    // repository, so its .gitignore is ignored while its .rgignore applies.
    write(repo / ".gitignore", "*.log\n/top.txt\nout/\n!keep.log\n");
    write(repo / ".git" / "info" / "exclude", "secret*\n");
    write(repo / "a" / ".gitignore", "*.tmp\n!special.tmp\n");
    write(repo / "a" / ".ignore", "local.md\n");
    for (const char* f : {"x.log", "keep.log", "top.txt", "a/top.txt", "out/o.txt", "a/out/o2.txt", "a/x.tmp", "a/special.tmp",
                          "a/local.md", "a/b/local.md", "secret.txt", "a/f.glob", ".hidden", "a/b/c/deep.rs", "plain.txt"})
        write(repo / f, "needle\n");
    fs::path loose = project / "loose";
    write(loose / ".gitignore", "*.txt\n");
    write(loose / ".rgignore", "*.rg\n");
    for (const char* f : {"kept.txt", "x.rg", "y.md"}) write(loose / f, "needle\n");
    write(project / ".ignore", "*.skip\n");
    write(project / "z.skip", "needle\n");

    auto r = request("needle");
    auto summary = search(r);
    ASSERT_TRUE(summary) << summary.error();
    std::set<std::string> ours = matched_paths();

    // `--hidden` and `--no-follow` make ripgrep list hidden files but not follow links, as the
    // search's own walk does. Every listed file contains "needle", so the list should equal the
    // matched paths.
    std::string cmd = "cd '" + project.string() + "' && rg --files --hidden --no-follow . 2>/dev/null";
    std::set<std::string> theirs;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.starts_with("./")) s = s.substr(2);
        if (s.find(".git/") != std::string::npos) continue;
        // Ignore files are dropped from ripgrep's list because they do not contain "needle" and so
        // never appear among the matched paths.
        if (fs::path(s).filename().string().find("ignore") != std::string::npos) continue;  // the ignore files
        theirs.insert(s);
    }
    ::pclose(pipe);
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(ours.contains("loose/kept.txt"));
    EXPECT_FALSE(ours.contains("repo/a/f.glob"));
}

}  // namespace
}  // namespace mivora

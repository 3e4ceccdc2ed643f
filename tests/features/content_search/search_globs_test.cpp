/*
 * Checks the compiled search-glob filter and the gitignore-style ignore rules against small tables
 * of patterns and paths. Each pattern set must compile before it is matched, so a compile error
 * shows up as a failure naming that error. The match cases pin case-insensitive matching, a star
 * that crosses "/", bare names that match a later path component, backslashes read as separators,
 * braces and character classes. Bad patterns must fail with an error that quotes the trimmed
 * pattern text.
 */
#include <gtest/gtest.h>

#include "features/content_search/ignore_rules.hpp"
#include "features/content_search/search_globs.hpp"

namespace mivora {
namespace {

TEST(SearchGlobs, FilterTable) {
    struct Case {
        std::vector<std::string> patterns;
        std::string path;
        bool matches;
    };
    const Case cases[] = {
        {{"*.ts"}, "src/a.ts", true},
        {{"*.ts"}, "b.TS", true},
        {{"*.ts"}, "a.tsx", false},
        {{"src/*.ts"}, "src/x/y.ts", true},  // the star crosses "/"
        {{"src/*.ts"}, "lib/src.ts", false},
        {{"Build"}, "out/build", true},
        {{"  "}, "anything", false},  // blank: an empty filter matches nothing
        {{"src\\*.rs"}, "src/main.rs", true},
        {{"*.{ts,js}"}, "a/b.js", true},
        {{"[ab]?.md"}, "docs/bx.md", true},
        {{"[!ab]?.md"}, "docs/bx.md", false},
        {{"*.txt"}, "ΣΊΣΥΦΟΣ.txt", true},
    };
    for (const auto& c : cases) {
        auto filter = compile_search_globs(c.patterns);
        ASSERT_TRUE(filter) << filter.error();
        EXPECT_EQ(glob_filter_matches(*filter, c.path), c.matches) << c.patterns[0] << " vs " << c.path;
    }
    // Patterns that are all blank still compile, but the filter is flagged empty, which the table
    // case above shows matches nothing.
    auto blank = compile_search_globs({" ", ""});
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty);
}

TEST(SearchGlobs, BadPatternsFailWithTheirText) {
    // The valid first pattern does not hide the bad second one, and the quoted text drops the
    // surrounding spaces.
    auto unclosed = compile_search_globs({"*.ts", " [abc "});
    ASSERT_FALSE(unclosed);
    EXPECT_TRUE(unclosed.error().starts_with("Invalid file glob '[abc': ")) << unclosed.error();
    auto empty_alt = compile_search_globs({"{a,}"});
    ASSERT_FALSE(empty_alt);
    EXPECT_TRUE(empty_alt.error().starts_with("Invalid file glob '{a,}': ")) << empty_alt.error();
}

TEST(IgnoreRules, GitignoreSemantics) {
    // Rules are anchored at "/p". The comment line and the blank line produce no rules.
    auto file = parse_ignore_text("/p", "# c\n*.log\n!keep.log\n/top.txt\nout/\ndocs/**/gen\n  \n");
    struct Case {
        const char* path;
        bool folder;
        std::optional<bool> verdict;
    };
    const Case cases[] = {
        {"/p/a.log", false, true},       {"/p/x/keep.log", false, false}, {"/p/top.txt", false, true},
        {"/p/x/top.txt", false, {}},     {"/p/x/out", true, true},        {"/p/x/out", false, {}},
        {"/p/docs/a/b/gen", true, true}, {"/p/docs/gen", false, true},    {"/q/a.log", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ignore_verdict(file, c.path, c.folder), c.verdict) << c.path;
}

}  // namespace
}  // namespace mivora

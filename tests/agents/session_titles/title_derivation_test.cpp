/*
 * Tests derive_session_title, which turns typed input or a model's answer into a short title or
 * nothing, and the helpers it relies on. A parameterised table drives most cases: each TitleCase
 * holds a name, the text, whether it is a model answer, and the expected title or nullopt. The
 * typed-input suite covers sentence splitting, the one-letter and repeated-token rules, the
 * 24-character cut, labels and request wording, escapes and character filtering. The model-answer
 * suite adds first-line selection, fences, links, paths and options, and separate tests pin each
 * helper.
 */
#include "agents/session_titles/title_derivation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mivora {
namespace {

struct TitleCase {
    const char* name;
    std::string text;
    bool model_answer;
    std::optional<std::string> title;
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class DeriveSessionTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(DeriveSessionTitle, GivesTheTitleOfTheTable) {
    const auto& c = GetParam();
    EXPECT_EQ(derive_session_title(c.text, c.model_answer), c.title) << c.name;
}

// Each of these characters takes 3 UTF-8 bytes, so k16 is 48 bytes and the cut cases multiply
// character counts by three.
const std::string k16 = "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳";  // 16 CJK characters
const std::string k30 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";

// Cut example: k16, a space, k16 is 33 characters, so the 24-character limit falls inside the
// second k16 and the cut moves back to the space. A full-width comma at index 3 turns into a space
// but lies before index 12, so the cut stays at 24 characters: 3 + 1 + 20. The same one-letter
// share, 3 of 6 tokens, is refused without CJK and kept with it.
INSTANTIATE_TEST_SUITE_P(
    TypedInput, DeriveSessionTitle,
    ::testing::Values(
        TitleCase{"first sentence and request wording", "帮我修复登录页面的样式问题。然后提交", false, "修复登录页面的样式问题"},
        TitleCase{"a leading line feed leaves an empty segment", "\n修复登录", false, std::nullopt},
        TitleCase{"a leading full stop leaves an empty segment", "。修复登录", false, std::nullopt},
        TitleCase{"every sentence end of the table ends the segment", "修复登录；然后提交", false, "修复登录"},
        TitleCase{"semicolon", "fix login; then push", false, "fix login"},
        TitleCase{"carriage return", "fix login\rthen push", false, "fix login"},
        TitleCase{"full-width question mark", "登录失败怎么办？看日志", false, "登录失败怎么办"},
        TitleCase{"ASCII ! ? , . and the full-width comma stay in the segment", "fix it, now. ok? yes! 好，", false,
                  "fix it now. ok yes 好"},
        TitleCase{"one-letter tokens: ratio 1.0", "请问 a b c d e", false, std::nullopt},
        TitleCase{"five words of more than one letter", "fix the login bug now", false, "fix the login bug now"},
        TitleCase{"one word five times", "go go go go go", false, std::nullopt},
        TitleCase{"two distinct words in five tokens (case folded)", "Go go GO ab AB", false, std::nullopt},
        TitleCase{"three one-letter tokens of four: ratio 0.75", "a b c word", false, std::nullopt},
        TitleCase{"three one-letter tokens without CJK", "a b c fix the bug", false, std::nullopt},
        TitleCase{"three one-letter tokens with CJK", "a b c 修复 登录 页面", false, "a b c 修复 登录 页面"},
        TitleCase{"a ratio just under 0.6 with CJK", "a b 修复 登录 页面", false, "a b 修复 登录 页面"},
        TitleCase{"cut at the space", k16 + " " + k16, false, k16},
        TitleCase{"cut to 24 without a boundary", k30, false, k30.substr(0, 24 * 3)},
        TitleCase{"a boundary before index 12 does not count", "一二三，" + k30, false,
                  ("一二三 " + k30).substr(0, 3 * 3 + 1 + 20 * 3)},
        TitleCase{"labels and request wording repeat", "标题：请帮我重构数据库层", false, "重构数据库层"},
        TitleCase{"English label then a colon", "Session Title: Fix bug", false, "Fix bug"},
        TitleCase{"label words anywhere refuse", "Fix Session Title bug", false, std::nullopt},
        TitleCase{"label words after lowercasing", "Fix SESSION TITLE bug", false, std::nullopt},
        TitleCase{"label words in Chinese", "关于标题建议的改进", false, std::nullopt},
        TitleCase{"an escape drops itself and the bracket only", "\x1b[31mok", false, "31mok"},
        TitleCase{"an escape skip runs to the first final character", "\x1b\x01\x02" "Aok", false, "ok"},
        TitleCase{"edge characters go, inner ones stay", "--#fix: a/b_c%--", false, "fix: a/b_c"},
        TitleCase{"other characters become one space", "修复【登录】页面!!!", false, "修复 登录 页面"},
        TitleCase{"Unicode letters and numbers are kept", "Ünïcödé ½ Ⅻ résumé", false, "Ünïcödé ½ Ⅻ résumé"},
        TitleCase{"Unicode white space collapses", "fix\u3000the\u00a0login\u2003bug", false, "fix the login bug"},
        TitleCase{"only request wording", "请帮我", false, std::nullopt},
        TitleCase{"empty", "", false, std::nullopt},
        TitleCase{"white space only", " \t ", false, std::nullopt}));

// Answers keep only the first line, drop fenced code and replace each link or path with its label,
// a repository or last path piece; option tokens are removed here, while the typed-input case
// shows them kept.
INSTANTIATE_TEST_SUITE_P(
    ModelAnswer, DeriveSessionTitle,
    ::testing::Values(
        TitleCase{"first line only, its carriage return dropped", "修复登录问题\r\n这是标题", true, "修复登录问题"},
        TitleCase{"a fence on the first line", "```text\n修复登录问题\n```", true, std::nullopt},
        TitleCase{"a closed fence inside the line is dropped", "修复 ```code``` 登录", true, "修复 登录"},
        TitleCase{"an unclosed fence drops the rest", "修复登录 ~~~ rest", true, "修复登录"},
        TitleCase{"only a URL", "https://example.com/a/b", true, std::nullopt},
        TitleCase{"only a path", "/home/user/project", true, std::nullopt},
        TitleCase{"only links and paths", "https://a.b/c src/app/main.ts", true, std::nullopt},
        TitleCase{"a quoted relative path", "\"src/app/main.ts\" 重构", true, "main.ts 重构"},
        TitleCase{"a repository URL ending in .git", "克隆 https://github.com/acme/widgets.git 仓库", true,
                  "克隆 widgets 仓库"},
        TitleCase{"a URL with a query, in parentheses", "查看 (https://www.example.com/docs/guide?x=1) 文档", true,
                  "查看 guide 文档"},
        TitleCase{"a bare host", "打开 www.example.com 首页", true, "打开 example.com 首页"},
        TitleCase{"an option token goes", "fix --verbose flag handling", true, "fix flag handling"},
        TitleCase{"short options go, -1 and -- stay", "fix -v -1 -- bug", true, "fix -1 -- bug"},
        TitleCase{"only options", "--help -v", true, std::nullopt},
        TitleCase{"options stay in typed input", "fix --verbose flag", false, "fix --verbose flag"},
        TitleCase{"a leading label in an answer", "标题：登录页样式修复", true, "登录页样式修复"}));

// 300000 opening quotes of 3 bytes each, about 900 KB with no closing quote; all of them drop out
// and only the words after them remain.
TEST(DeriveSessionTitleOfLongAnswers, ManyUnclosedQuotesAreReadOnce) {
    std::string answer;
    for (int i = 0; i < 300'000; ++i) answer += "“";
    answer += " 修复登录";
    EXPECT_EQ(derive_session_title(answer, true), "修复登录");
}

TEST(TitleDerivationHelpers, CollapseAndEdges) {
    EXPECT_EQ(collapse_whitespace("  a \t b\u3000c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
    // Edge characters are trimmed from a title's ends; commas, question marks and the ideographic
    // space are not, which matches the table's "--#fix: a/b_c%--" case.
    for (char32_t c : std::u32string(U"-_/&+.#:% ")) EXPECT_TRUE(is_title_edge_char(c)) << static_cast<int>(c);
    for (char32_t c : std::u32string(U"a1,;!?\u3000")) EXPECT_FALSE(is_title_edge_char(c)) << static_cast<int>(c);
}

TEST(TitleDerivationHelpers, UrlsAndPaths) {
    struct Case {
        std::string text;
        bool url;
        bool path;
    };
    // A scheme alone or text with a space is not a link, and "/" alone is not a path; going by
    // these cases, a relative path needs three pieces or a dotted last piece, so "a/b" fails,
    // "a/b.txt" passes and an empty piece in "a//b/c" refuses it.
    const std::vector<Case> cases = {
        {"https://example.com", true, false},
        {"HTTP://EXAMPLE.COM", true, false},
        {"www.example.com", true, false},
        {"https://", false, false},
        {"https://a b", false, false},
        {"/", false, false},
        {"/usr", false, true},
        {"~/notes", false, true},
        {"./x", false, true},
        {"../x", false, true},
        {"..\\x", false, true},
        {"C:\\Users\\me", false, true},
        {"C:/Users/a?b", false, false},
        {"\\\\server\\share", false, true},
        {"\\\\server\\sh*re", false, false},
        {"src/app/main.ts", false, true},
        {"\"src/app/main.ts\"", false, true},
        {"a/b", false, false},
        {"a/b.txt", false, true},
        {"a//b/c", false, false},
        {"a/b/c", false, true},
        {"我的/文件/夹", false, false},
        {"plain", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_url(c.text), c.url) << c.text;
        EXPECT_EQ(looks_like_path(c.text), c.path) << c.text;
    }
}

TEST(TitleDerivationHelpers, QuotesAndReservedCharacters) {
    EXPECT_EQ(strip_wrapping_quotes("  \" a b \"  "), "a b");
    EXPECT_EQ(strip_wrapping_quotes("“路径”"), "路径");
    EXPECT_EQ(strip_wrapping_quotes("‘x’"), "x");
    EXPECT_EQ(strip_wrapping_quotes("'x'"), "x");
    // Quotes go only when a matching pair wraps non-empty single-line text: an empty pair, a lone
    // quote, a line break inside or mismatched kinds stay as they are.
    EXPECT_EQ(strip_wrapping_quotes("\"\""), "\"\"");
    EXPECT_EQ(strip_wrapping_quotes("\""), "\"");
    EXPECT_EQ(strip_wrapping_quotes("\"a\nb\""), "\"a\nb\"");
    EXPECT_EQ(strip_wrapping_quotes("\"a'"), "\"a'");
    // Each reserved character makes the text unusable as a path, while slashes, backslashes and
    // dots do not.
    for (std::string text : {"\"", "*", ":", "<", ">", "?", "|"}) EXPECT_TRUE(has_reserved_path_char("a" + text)) << text;
    EXPECT_FALSE(has_reserved_path_char("a/b\\c.d"));
}

TEST(TitleDerivationHelpers, LinkLabels) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://github.com/acme/widgets.git", "widgets"},
        {"https://github.com/acme/.git", "acme"},
        {"https://example.com", "example.com"},
        {"https://www.example.com/", "example.com"},
        {"http://example.com/a/b?x=1#y", "b"},
        {"https://example.com/docs/guide).", "guide"},
        {"www.", "www."},  // not a link: the path rule's last piece
        {"src/app/main.ts", "main.ts"},
        {"C:\\Users\\me\\", "me"},
        {"C:", ""},
        {"/", ""},
        {"'~/notes/'", "notes"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(link_label(text), label) << text;

    // Wrapping brackets, quotes and trailing punctuation are stripped before labelling; when what
    // is left is no link or path, the token comes back unchanged.
    EXPECT_EQ(label_link_token("(https://example.com/a/readme.md),"), "readme.md");
    EXPECT_EQ(label_link_token("“src/app/main.ts”"), "main.ts");
    EXPECT_EQ(label_link_token("hello,"), "hello,");
    EXPECT_EQ(label_link_token("\"\""), "\"\"");
}

TEST(TitleDerivationHelpers, CommandLineOptions) {
    // Going by these cases, an option is one or two dashes, an ASCII letter, then letters, digits,
    // dots, underscores or dashes; bare dashes, a digit first, three dashes, "=" or a non-ASCII
    // letter fail.
    for (std::string token : {"-v", "--verbose", "--max-turns", "-o.x_y", "--a1"})
        EXPECT_TRUE(is_command_line_option(token)) << token;
    for (std::string token : {"--", "-", "-1", "---x", "--a=b", "—x", "word", "-é"})
        EXPECT_FALSE(is_command_line_option(token)) << token;

    const std::vector<std::string> tokens = {"fix", "--verbose", "-q", "flag", "--"};
    // Each call moves position past option tokens and returns the next other token, nullopt once
    // the list is used up; "--" is no option, so it is returned.
    std::size_t position = 0;
    EXPECT_EQ(next_plain_token(tokens, position), "fix");
    EXPECT_EQ(next_plain_token(tokens, position), "flag");
    EXPECT_EQ(next_plain_token(tokens, position), "--");
    EXPECT_EQ(next_plain_token(tokens, position), std::nullopt);
}

}  // namespace
}  // namespace mivora

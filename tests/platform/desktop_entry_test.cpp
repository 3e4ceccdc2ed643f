// Command lines in desktop entries and action files: the quoting rules, checked both as text and
// by reading the written file back the way launchers do (key-file unescaping, field codes, then
// shell-style word splitting).
#include "platform/desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mivora::platform {
namespace {

// What a launcher makes of an Exec value: "%%" is a literal '%', then the words.
std::vector<std::string> launcher_words(const std::string& exec) {
    std::string expanded;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            expanded += '%';
            ++i;
        } else {
            expanded += exec[i];
        }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    std::vector<std::string> words;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i) words.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    return words;
}

struct QuoteCase {
    const char* path;
    std::optional<std::string> quoted;  // none: refused
};

TEST(DesktopEntryQuoting, ExecutablePathsAreQuotedByTheDesktopEntryRules) {
    const QuoteCase cases[] = {
        {"/usr/bin/mivora", "\"/usr/bin/mivora\""},
        {"/opt/My Apps/mivora", "\"/opt/My Apps/mivora\""},
        {"/opt/say \"hi\"/mivora", "\"/opt/say \\\"hi\\\"/mivora\""},
        {"/opt/$HOME/mivora", "\"/opt/\\$HOME/mivora\""},
        {"/opt/`id`/mivora", "\"/opt/\\`id\\`/mivora\""},
        {"/opt/back\\slash/mivora", "\"/opt/back\\\\slash/mivora\""},
        {"/opt/100%/mivora", "\"/opt/100%%/mivora\""},
        {"/opt/it's;&|<>*?#()~=/mivora", "\"/opt/it's;&|<>*?#()~=/mivora\""},
        {"/opt/日本語/mivora", "\"/opt/日本語/mivora\""},
        {"/opt/line\nbreak/mivora", std::nullopt},
        {"/opt/tab\there/mivora", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto quoted = quote_exec_argument(c.path);
        ASSERT_EQ(quoted.has_value(), c.quoted.has_value()) << (quoted ? *quoted : quoted.error());
        if (!quoted) continue;
        EXPECT_EQ(*quoted, *c.quoted);

        // Written into a file and read back as a launcher does, the path is one word, unchanged.
        const std::string exec = *quoted + " %f";
        const std::string file = render_key_file({{"Desktop Entry", {{"Exec", exec}}}});
        auto parsed = KeyFileContents::parse(file);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->value("Desktop Entry", "Exec"), exec);
        auto words = launcher_words(exec.substr(0, exec.size() - 3));
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], c.path);
    }
}

TEST(DesktopEntryQuoting, ABackslashIsWrittenAsFourInTheFile) {
    auto quoted = quote_exec_argument("/a\\b");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(render_key_file({{"G", {{"Exec", *quoted}}}}), "[G]\nExec=\"/a\\\\\\\\b\"\n");
}

TEST(DesktopEntryQuoting, ShellQuotingRefusesPercentSigns) {
    EXPECT_EQ(quote_shell_argument("/opt/My $Apps/mivora").value_or("?"), "\"/opt/My \\$Apps/mivora\"");
    EXPECT_FALSE(quote_shell_argument("/opt/100%P/mivora"));
}

TEST(DesktopEntryQuoting, KeyFileValuesEscapeBackslashesBreaksAndALeadingBlank) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {" lead", "\\slead"},
        {"mid dle", "mid dle"},
        {"a\\b", "a\\\\b"},
        {"two\nlines\tand\rreturn", "two\\nlines\\tand\\rreturn"},
    };
    for (const auto& [value, escaped] : cases) {
        EXPECT_EQ(escape_key_file_value(value), escaped);
        auto parsed = KeyFileContents::parse(render_key_file({{"G", {{"K", value}}}}));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value("G", "K"), value);
    }
}

}  // namespace
}  // namespace mivora::platform

#include "core/shell_words.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// What /bin/sh prints for `printf %s WORD` (popen runs the line with sh -c).
std::string read_back_by_sh(const std::string& word) {
    std::string out;
    FILE* pipe = ::popen(("printf %s " + word).c_str(), "r");
    if (!pipe) return "<popen failed>";
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(PosixQuoted, TheShellReadsTheTextBackExactlyInEitherQuotes) {
    for (const std::string text : {"/home/u/.mivora/agent-hooks/mivora-agent-hook.cjs", "/home/a b/x.cjs",
                                   "/tmp/$HOME/`id`/x", "/tmp/quote\"d/back\\slash", "it's", "''", "", "line\nbreak",
                                   "/tmp/*?[a]/~/x;y|z&"}) {
        EXPECT_EQ(read_back_by_sh(posix_double_quoted(text)), text) << text;
        EXPECT_EQ(read_back_by_sh(posix_single_quoted(text)), text) << text;
    }
}

}  // namespace
}  // namespace mivora

// Codex's config.toml after an MCP edit: written anew by our writer, it reads back with toml++ into
// the same keys and values, types included.
#include <gtest/gtest.h>

#include "features/mcp_servers/toml_writer.hpp"

namespace mivora {
namespace {

// Covers every TOML value kind: integer forms, special floats, the smallest subnormal, all four
// date and time kinds, escaped and multi-line strings, nested and mixed arrays, quoted and empty
// keys, empty tables, sub-tables and arrays of tables. A parsed table holds no comments, so the
// first line cannot survive the rewrite.
const char* kEveryKind = R"(# a comment that is lost
model = "o3"
approval = 'never'
count = 42
hex = 0xff
ratio = 2.0
big = 1e300
neg_inf = -inf
not_a_number = nan
tiny = 5e-324
flag = true
when = 1979-05-27T07:32:00.999999-07:00
utc = 1979-05-27T07:32:00Z
local_dt = 1979-05-27T07:32:00
day = 1979-05-27
clock = 07:32:00.5
text = "tab\there \"quoted\" \\ back \u0001 ctl é"
multi = """
two
lines"""
one = [1]
none = []
nested = [[1, 2], ["a"]]
mixed = [{ a = 1 }, 2]
"dotted.key" = "x"
"" = "empty key"

[mcp_servers."a.b"]
command = "npx"
args = ["-y", "@scope/server"]
env = { TOKEN = "t" }

[mcp_servers.plain]
url = "https://h"

[empty]

[profiles.fast.inner]
x = 1

[[plugins]]
name = "p1"
[plugins.opts]
o = 1

[[plugins]]
name = "p2"
)";

// Parses, writes and parses again; on a parse failure the written text is printed so the broken
// output can be seen.
TEST(TomlWriter, EveryKeyValueAndTypeReadsBackEqual) {
    const toml::table before = toml::parse(kEveryKind);
    const std::string written = write_toml_document(before);
    toml::table after;
    try {
        after = toml::parse(written);
    } catch (const toml::parse_error& error) {
        FAIL() << error.description() << "\n" << written;
    }
    // nan never equals itself: compared apart, then left out.
    ASSERT_TRUE(after["not_a_number"].is_floating_point()) << written;
    EXPECT_TRUE(std::isnan(*after["not_a_number"].value<double>()));
    // The copies drop nan so that the equality check covers everything else.
    toml::table left = before, right = after;
    left.erase("not_a_number");
    right.erase("not_a_number");
    EXPECT_EQ(left, right) << written;
    // Spot checks that values kept their kind through the round trip, for example that 2.0 is
    // still a float and not the integer 2.
    EXPECT_TRUE(after["ratio"].is_floating_point());
    EXPECT_TRUE(after["count"].is_integer());
    EXPECT_TRUE(after["when"].is_date_time());
    EXPECT_TRUE(after["day"].is_date());
    EXPECT_TRUE(after["clock"].is_time());
    EXPECT_TRUE(after["plugins"].is_array_of_tables());
}

// The expected text shows the layout. Top-level keys are sorted (a, b, z), and an array of several
// items is one item per line with a trailing comma, while a single item stays inline. Each header
// is preceded by a blank line, a dotted name is quoted and an empty table keeps its header. Tables
// with no keys of their own, such as top and top.only, get no header.
TEST(TomlWriter, ThePrettyFormSortsQuotesAndKeepsEmptyTables) {
    const auto written = write_toml_document(toml::parse(R"(
z = 1
a = ["x", "y"]
b = ["only"]
[mcp_servers."a.b"]
command = "c"
[mcp_servers.empty]
[top.only.sub]
k = "v"
)"));
    EXPECT_EQ(written,
              "a = [\n    \"x\",\n    \"y\",\n]\n"
              "b = [\"only\"]\n"
              "z = 1\n"
              "\n[mcp_servers.\"a.b\"]\ncommand = \"c\"\n"
              "\n[mcp_servers.empty]\n"
              "\n[top.only.sub]\nk = \"v\"\n");
}

// Only ASCII letters, digits, underscore and dash stay bare; the empty key, spaces and non-ASCII
// letters are quoted, with quotes and control characters escaped.
TEST(TomlWriter, KeysAreBareOnlyWhenTomlAllowsIt) {
    for (const auto& [key, written] : std::vector<std::pair<std::string, std::string>>{
             {"plain_key-1", "plain_key-1"}, {"a.b", "\"a.b\""}, {"", "\"\""}, {"sp ace", "\"sp ace\""},
             {"q\"uote", "\"q\\\"uote\""}, {"é", "\"é\""}, {"tab\t", "\"tab\\t\""}})
        EXPECT_EQ(toml_key(key), written);
}

}  // namespace
}  // namespace mivora

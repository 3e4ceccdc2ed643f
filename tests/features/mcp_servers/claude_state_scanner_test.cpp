// The Claude state file is edited as text: only the affected "mcpServers" object changes, every
// other byte stays, and look-alike keys elsewhere in the file are never taken for the real ones.
#include <gtest/gtest.h>

#include "features/mcp_servers/claude_state_scanner.hpp"

namespace mivora {
namespace {

// An empty key list, for user-scope calls that look at no project member.
const std::vector<std::string> kNoProject;
// The one project key that the decoy text's "projects" object holds a member for.
const std::vector<std::string> kProject{"/work/p"};

// Rebuilds the full file text from an edit: the text before the section, the new section text,
// then the text after it. An unchanged edit carries the whole text in before.
std::string apply(const ClaudeStateEdit& edit) {
    if (edit.unchanged) return std::string(edit.before);
    return std::string(edit.before) + edit.replacement + std::string(edit.after);
}

// The state file with every decoy the scanner must pass over: "mcpServers" inside a string, inside
// a nested object, "projects" inside a string, a root "mcpServers" after "projects", CRLF line ends
// and escaped quotes.
const std::string kDecoys =
    "{\r\n"
    "  \"tip\": \"say \\\"mcpServers\\\": {} and \\\"projects\\\" here\",\r\n"
    "  \"cache\": {\"mcpServers\": {\"decoy\": {\"command\": \"no\"}}},\r\n"
    "  \"list\": [\"{\", \"}\", {\"mcpServers\": {}}],\r\n"
    "  \"projects\": {\r\n"
    "    \"/other\": {\"mcpServers\": {\"elsewhere\": {\"command\": \"no\"}}},\r\n"
    "    \"/work/p\": {\"allowedTools\": [], \"mcpServers\": {\"local-one\": {\"command\": \"l\", \"keep\": 1}}}\r\n"
    "  },\r\n"
    "  \"mcpServers\": {\"user-one\": {\"type\": \"http\", \"url\": \"https://u\"}},\r\n"
    "  \"tail\": \"}\"\r\n"
    "}\r\n";

// The user scope must settle on the root "mcpServers" that follows "projects", past the ones in
// the string, in "cache" and in the list. The local scope must pick "/work/p" over "/other".
TEST(ClaudeStateScanner, FindsTheRootAndProjectSectionsPastEveryDecoy) {
    auto user = read_claude_state_servers(kDecoys, ClaudeMcpScope::User, kNoProject);
    ASSERT_TRUE(user) << user.error();
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ((*user)[0].first, "user-one");
    EXPECT_EQ((*user)[0].second.url, "https://u");

    auto local = read_claude_state_servers(kDecoys, ClaudeMcpScope::Local, kProject);
    ASSERT_TRUE(local) << local.error();
    ASSERT_EQ(local->size(), 1u);
    EXPECT_EQ((*local)[0].first, "local-one");
}

TEST(ClaudeStateScanner, EditsChangeOnlyTheSectionAndNeverDuplicateIt) {
    const McpServerConfig config{.command = "added"};
    // The scanned spans give the exact byte range of each section, which the cases below use as
    // the boundaries that must not move.
    auto layout = scan_claude_state(kDecoys, kProject);
    ASSERT_TRUE(layout) << layout.error();

    struct Case {
        ClaudeMcpScope scope;
        TextSpan section;
        bool remove;
        const char* name;
        const char* expected_object;
    };
    // Adding "new" puts it before "user-one" and re-renders the object with two-space indents.
    // Removing the only member leaves "{}". Updating "local-one" replaces its command and keeps
    // the unmanaged "keep".
    const std::vector<Case> cases{
        {ClaudeMcpScope::User, *layout->user_servers, false, "new",
         "{\n  \"new\": {\n    \"command\": \"added\"\n  },\n  \"user-one\": {\n    \"type\": \"http\",\n    \"url\": \"https://u\"\n  }\n}"},
        {ClaudeMcpScope::User, *layout->user_servers, true, "user-one", "{}"},
        {ClaudeMcpScope::Local, *layout->local_servers, false, "local-one",
         "{\n  \"local-one\": {\n    \"command\": \"added\",\n    \"keep\": 1\n  }\n}"},
    };
    for (const auto& c : cases) {
        auto edit = edit_claude_state_text(kDecoys, c.scope, kProject, c.name, config, c.remove);
        ASSERT_TRUE(edit) << edit.error();
        const std::string text = apply(*edit);
        // Byte for byte: everything before and after the section is as it was.
        EXPECT_EQ(text.substr(0, c.section.begin), kDecoys.substr(0, c.section.begin)) << c.name;
        // The number of bytes that follow the section in the original text; the edited text must
        // end with exactly these bytes.
        const std::size_t after = kDecoys.size() - c.section.end;
        EXPECT_EQ(text.substr(text.size() - after), kDecoys.substr(c.section.end)) << c.name;
        // Whatever lies between the unchanged prefix and suffix must be the re-rendered object and
        // nothing more.
        EXPECT_EQ(text.substr(c.section.begin, text.size() - after - c.section.begin), c.expected_object) << c.name;
    }
}

// The section goes in as compact JSON before the closing brace of the root (user scope) or of the
// project member (local scope). A comma is added only when the object already has members, so "{
// }" gets none.
TEST(ClaudeStateScanner, MissingSectionsAreInsertedBeforeTheirObjectsClosingBrace) {
    const McpServerConfig config{.type = "sse", .url = "https://s"};
    struct Case {
        std::string text;
        ClaudeMcpScope scope;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"{\"a\": 1}\n", ClaudeMcpScope::User,
         "{\"a\": 1,\n  \"mcpServers\": {\"s\":{\"type\":\"sse\",\"url\":\"https://s\"}}\n}\n"},
        {"{ }", ClaudeMcpScope::User, "{ \n  \"mcpServers\": {\"s\":{\"type\":\"sse\",\"url\":\"https://s\"}}\n}"},
        {"{\"projects\": {\"/work/p\": {\"x\": true}}}", ClaudeMcpScope::Local,
         "{\"projects\": {\"/work/p\": {\"x\": true,\n  \"mcpServers\": {\"s\":{\"type\":\"sse\",\"url\":\"https://s\"}}\n}}}"},
    };
    for (const auto& c : cases) {
        auto edit = edit_claude_state_text(c.text, c.scope, kProject, "s", config, false);
        ASSERT_TRUE(edit) << edit.error();
        EXPECT_EQ(apply(*edit), c.expected);
    }
    // Deleting from a missing section leaves the text as it is.
    auto removed = edit_claude_state_text("{\"a\":1}", ClaudeMcpScope::User, kNoProject, "s", config, true);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->unchanged);
}

TEST(ClaudeStateScanner, TextsWithoutAWritablePlaceAreRefused) {
    const McpServerConfig config{.command = "x"};
    // Each text leaves no place to put a section: empty text, an array root, no member for the
    // project, truncated text, an unterminated string, and a "mcpServers" that is not an object,
    // where writing another would repeat the key.
    for (const auto& [text, scope] : std::vector<std::pair<std::string, ClaudeMcpScope>>{
             {"", ClaudeMcpScope::User},
             {"[]", ClaudeMcpScope::User},
             {"{\"projects\": {\"/else\": {}}}", ClaudeMcpScope::Local},            // no member for the project
             {"{\"a\": {\"b\": [1, 2}", ClaudeMcpScope::User},                      // truncated
             {"{\"a\": \"open", ClaudeMcpScope::User},                              // unterminated string
             {"{\"mcpServers\": null}", ClaudeMcpScope::User},                      // would be repeated
         }) {
        auto edit = edit_claude_state_text(text, scope, kProject, "n", config, false);
        ASSERT_FALSE(edit) << text;
        EXPECT_EQ(edit.error(), kNoWritableMcpSection) << text;
    }
    // Reading fails with its own prefix once the text breaks off, even though the section before
    // the break is complete.
    auto truncated = read_claude_state_servers("{\"mcpServers\": {\"a\": {}}, \"x\": [", ClaudeMcpScope::User, kNoProject);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().starts_with("Failed to read Claude Code state: ")) << truncated.error();
    // A missing colon inside the section itself gives the entry parse error instead of the
    // no-writable-section error.
    auto bad_section = edit_claude_state_text("{\"mcpServers\": {\"a\" 1}}", ClaudeMcpScope::User, kNoProject, "n", config, false);
    ASSERT_FALSE(bad_section);
    EXPECT_TRUE(bad_section.error().starts_with("Failed to parse Claude Code MCP entry: ")) << bad_section.error();
}

TEST(ClaudeStateScanner, ProjectKeysAreTriedInEveryVariantAndEscapedKeysMatch) {
    // A backslash path yields several candidate keys, kept in sorted order, one of which uses
    // forward slashes.
    auto keys = claude_project_key_variants("C:\\work\\p");
    EXPECT_NE(std::find(keys.begin(), keys.end(), "C:/work/p"), keys.end());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const std::string text = R"({"projects": {"C:/work/p": {"mcpServers": {"found": {"command": "c"}}}}})";
    auto servers = read_claude_state_servers(text, ClaudeMcpScope::Local, keys);
    ASSERT_TRUE(servers) << servers.error();
    ASSERT_EQ(servers->size(), 1u);

    // A key written with escapes is the same key.
    auto escaped = read_claude_state_servers(R"({"mcp\u0053ervers": {"e": {"command": "c"}}})", ClaudeMcpScope::User, kNoProject);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->size(), 1u);
}

}  // namespace
}  // namespace mivora

// Listing and editing the MCP servers of the five agents in real files under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/mcp_servers/mcp_catalog.hpp"
#include "features/mcp_servers/mcp_editing.hpp"
#include "features/mcp_servers/agent_homes.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

// Each test gets a fresh AgentHomes, so files written by one test never reach another and the
// environment is restored afterwards.
class McpFiles : public ::testing::Test {
protected:
    testing::AgentHomes homes;
    // The library takes the project as an optional; nullopt stands for no open project.
    std::optional<std::string> project() const { return homes.project(); }

    // Returns the names in the order read_mcp_servers gives them. On failure the expectation
    // records the error and an empty list comes back, so later comparisons fail instead of
    // crashing.
    std::vector<std::string> names(std::string_view agent, std::string_view scope) {
        auto servers = read_mcp_servers(agent, scope, project());
        EXPECT_TRUE(servers) << servers.error();
        std::vector<std::string> out;
        if (servers)
            for (const auto& s : *servers) out.push_back(s.name);
        return out;
    }
};

TEST_F(McpFiles, AgentsAndScopesAreCheckedWithTheirOwnTexts) {
    struct Case {
        const char* agent;
        const char* scope;
        bool with_project;
        const char* error;
    };
    // Each agent checks scopes against its own set. The Codex text names no agent. Local, project
    // and workspace scopes fail when no project is open.
    for (const auto& c : std::vector<Case>{
             {"pi", "user", true, "Unsupported MCP agent: pi"},
             {"claude", "workspace", true, "Unsupported claude MCP scope: workspace"},
             {"qoder", "global", true, "Unsupported qoder MCP scope: global"},
             {"codex", "local", true, "Unsupported MCP scope: local"},
             {"claude", "local", false, "Open a project before managing local or project MCP servers"},
             {"qoder", "project", false, "Open a project before managing local or project MCP servers"},
             {"opencode", "workspace", false, "Open a project before managing workspace MCP servers"},
         }) {
        auto path = mcp_config_path(c.agent, c.scope, c.with_project ? project() : std::nullopt);
        ASSERT_FALSE(path) << c.agent << " " << c.scope;
        EXPECT_EQ(path.error(), c.error);
    }
    // Listing rejects an unknown agent with the same text as the path lookup.
    auto catalog = list_mcp_servers("pi", project());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), "Unsupported MCP agent: pi");
}

TEST_F(McpFiles, ListingReadsEveryScopeSortedByScopeThenLowerCaseName) {
    // The user section holds names that differ in case, and "loc" sits under the canonical project
    // key, as the code looks it up.
    homes.put(homes.claude_state(), R"({"mcpServers":{"beta":{"command":"b"},"Alpha":{"url":"ws://a"}},
"projects":{")" + homes.project() + R"(":{"mcpServers":{"loc":{"command":"l","env":{"T":"s"}}}}}})");
    // The project file has a line comment and trailing commas, which the listing must accept.
    homes.put(homes.project_dir() / ".mcp.json", "// hand written\n{\"mcpServers\":{\"proj\":{\"type\":\"sse\",\"url\":\"https://p\",},},}");
    auto catalog = list_mcp_servers("claude", project());
    ASSERT_TRUE(catalog) << catalog.error();
    std::vector<std::string> order;
    for (const auto& s : catalog->servers) order.push_back(s.scope + ":" + s.name + ":" + s.server_type);
    EXPECT_EQ(order, (std::vector<std::string>{"local:loc:stdio", "project:proj:sse", "user:Alpha:ws", "user:beta:stdio"}));
    const json out = JsonCodec<McpServerCatalog>::write(*catalog);
    // One path per scope; the project file is also given as the workspace path.
    EXPECT_EQ(out["scopeConfigPaths"].size(), 3u);
    EXPECT_EQ(out["workspaceConfigPath"], (fs::path(homes.project()) / ".mcp.json").string());
    EXPECT_EQ(out["userConfigPath"], homes.claude_state().string());
    // Absent members are left out; the order of the members is the record's.
    EXPECT_EQ(out["servers"][2].dump(),
              R"({"name":"Alpha","serverType":"ws","args":[],"env":{},"url":"ws://a","headers":{},"scope":"user","configPath":")" +
                  homes.claude_state().string() + R"("})");

    // Without a project only the user scope is listed, and no workspace path is set.
    auto user_only = list_mcp_servers("claude", std::nullopt);
    ASSERT_TRUE(user_only) << user_only.error();
    EXPECT_EQ(user_only->scope_config_paths.size(), 1u);
    EXPECT_EQ(user_only->workspace_config_path, std::nullopt);
}

// The lookup prefers ".opencode/opencode.json", then "opencode.jsonc", then "opencode.json". With
// none present it returns the ".opencode" path, which is where a new file is created.
TEST_F(McpFiles, OpenCodeFilesAreFoundInTheirOrderAndCreatedInDotOpenCode) {
    const fs::path root = homes.project();
    auto path = mcp_config_path("opencode", "workspace", project());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root / ".opencode" / "opencode.json");
    homes.put(root / "opencode.json", R"({"mcp":{"direct":{"type":"local","command":["x"]}}})");
    EXPECT_EQ(*mcp_config_path("opencode", "workspace", project()), root / "opencode.json");
    // Servers are read only from "mcp.servers", so an entry placed directly under "mcp" is
    // ignored.
    EXPECT_TRUE(names("opencode", "workspace").empty());  // servers directly under "mcp" are not read
    homes.put(root / "opencode.jsonc", "{}");
    EXPECT_EQ(*mcp_config_path("opencode", "workspace", project()), root / "opencode.jsonc");
    homes.put(root / ".opencode" / "opencode.json", "{}");
    EXPECT_EQ(*mcp_config_path("opencode", "workspace", project()), root / ".opencode" / "opencode.json");
    fs::remove(root / ".opencode" / "opencode.json");
    fs::remove(root / "opencode.jsonc");
    fs::remove(root / "opencode.json");

    // With all three files removed, adding creates the ".opencode" folder and file. The command
    // and args are joined into one array, and the keys are written in sorted order.
    auto added = add_mcp_server("opencode", "workspace", "srv", McpServerConfig{.command = "run", .args = {"a"}}, project());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(file_text(root / ".opencode" / "opencode.json"),
              "{\n  \"mcp\": {\n    \"servers\": {\n      \"srv\": {\n        \"command\": [\n          \"run\",\n"
              "          \"a\"\n        ],\n        \"type\": \"local\"\n      }\n    }\n  }\n}");
}

TEST_F(McpFiles, AddingChecksTheNameTransportAndExistence) {
    const McpServerConfig stdio{.command = "c"};
    // The name is trimmed before it is checked and stored, so "  docs  " becomes "docs".
    auto docs = add_mcp_server("qoder", "user", "  docs  ", stdio, project());
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(docs->name, "docs");
    struct Case {
        const char* agent;
        std::string name;
        McpServerConfig config;
        std::string error;
    };
    const std::string rule =
        "MCP server name must be 1-128 characters without control characters, quotes, slashes, or backslashes";
    std::string three_byte;
    // 43 characters fit the count, but their 129 bytes do not, so the limit is on bytes.
    for (int i = 0; i < 43; ++i) three_byte += "\xE2\x82\xAC";  // 43 x U+20AC: 129 bytes
    // The cases cover an exact duplicate, each forbidden character (the bytes C2 80 form a
    // two-byte control character), a name that trims to nothing, 129 bytes, transports an agent
    // lacks, a blank URL, and a config that has neither a URL nor a command.
    for (const auto& c : std::vector<Case>{
             {"qoder", "docs", stdio, "MCP server 'docs' already exists"},
             {"qoder", "a/b", stdio, rule},
             {"qoder", "a\tb", stdio, rule},
             {"qoder", "a\"b", stdio, rule},
             {"qoder", "a\\b", stdio, rule},
             {"qoder", "c1\xC2\x80x", stdio, rule},
             {"qoder", "   ", stdio, rule},
             {"qoder", std::string(129, 'n'), stdio, rule},
             {"qoder", three_byte, stdio, rule},
             {"codex", "s", McpServerConfig{.type = "sse", .url = "https://x"}, "codex does not support MCP transport 'sse'"},
             {"antigravity", "s", McpServerConfig{.type = "ws", .url = "ws://x"}, "antigravity does not support MCP transport 'ws'"},
             {"qoder", "s", McpServerConfig{.type = "http", .url = "   "}, "A remote MCP server requires a URL"},
             {"qoder", "s", McpServerConfig{}, "A stdio MCP server requires a command"},
         }) {
        auto added = add_mcp_server(c.agent, "user", c.name, c.config, project());
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error(), c.error) << c.name;
    }
    // Existence is checked by exact name, so "Docs" is new. 128 bytes is the largest length
    // allowed.
    EXPECT_TRUE(add_mcp_server("qoder", "user", "Docs", stdio, project()));
    EXPECT_TRUE(add_mcp_server("qoder", "user", std::string(128, 'n'), stdio, project()));
    EXPECT_TRUE(add_mcp_server("claude", "user", "s", McpServerConfig{.type = "sse", .url = "https://x"}, project()));
    // The file keeps its members in byte order and the sort by lower-cased name is stable.
    EXPECT_EQ(names("qoder", "user"), (std::vector<std::string>{"Docs", "docs", std::string(128, 'n')}));
}

TEST_F(McpFiles, RewritingAJsonFileSortsItKeepsOtherMembersAndABackup) {
    const fs::path settings = homes.home() / ".qoder-cn" / "settings.json";
    const std::string original = "{\n  // mine\n  \"zeta\": [1, 2.5, {\"b\": null, \"a\": \"x\"}],\n  \"mcpServers\": {\n"
                                 "    \"srv\": {\"command\": \"old\", \"args\": [\"x\"], \"timeout\": 9}\n  },\n  \"alpha\": true,\n}\n";
    homes.put(settings, original);
    ::chmod(settings.c_str(), 0640);
    // The update drops "args", which the new config lacks, and keeps the unmanaged "timeout". The
    // comment and trailing comma are lost, keys are sorted at every depth, and no final newline is
    // written.
    auto updated = update_mcp_server("qoder", "user", "srv", McpServerConfig{.command = "new"}, project());
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(file_text(settings),
              "{\n  \"alpha\": true,\n  \"mcpServers\": {\n    \"srv\": {\n      \"command\": \"new\",\n"
              "      \"timeout\": 9\n    }\n  },\n  \"zeta\": [\n    1,\n    2.5,\n    {\n      \"a\": \"x\",\n"
              "      \"b\": null\n    }\n  ]\n}");
    struct stat st{};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The backup sits beside the file with ".mivora-backup" appended, holding the original bytes
    // including the comment.
    fs::path backup = settings;
    backup += ".mivora-backup";
    EXPECT_EQ(file_text(backup), original);
    // The first copy is never overwritten.
    ASSERT_TRUE(delete_mcp_server("qoder", "user", "srv", project()));
    EXPECT_EQ(file_text(backup), original);
    auto gone = delete_mcp_server("qoder", "user", "srv", project());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "MCP server 'srv' does not exist");
}

TEST_F(McpFiles, BadFilesAreReportedAndLeftByteForByte) {
    struct Case {
        const char* agent;
        const char* scope;
        fs::path path;
        std::string text;
        std::string error_prefix;
    };
    const fs::path root = homes.project();
    // Every case must fail with its prefix, leave the file's bytes as they were, and write no
    // backup. The last two are a truncated state file and one with no member for the project.
    for (const auto& c : std::vector<Case>{
             {"claude", "project", root / ".mcp.json", "{\"mcpServers\": {", "Failed to parse MCP config: "},
             {"claude", "project", root / ".mcp.json", "[1, 2]", "MCP config root must be a JSON object"},
             {"claude", "project", root / ".mcp.json", "{\"mcpServers\": []}", "mcpServers must be a JSON object"},
             {"opencode", "workspace", root / ".opencode" / "opencode.json", "{\"mcp\": 1}", "OpenCode mcp must be a JSON object"},
             {"opencode", "workspace", root / ".opencode" / "opencode.json", "{\"mcp\": {\"servers\": \"x\"}}",
              "OpenCode mcp.servers must be a JSON object"},
             {"codex", "workspace", root / ".codex" / "config.toml", "[mcp_servers\nx = 1", "Failed to parse Codex config: "},
             {"codex", "workspace", root / ".codex" / "config.toml", "mcp_servers = 3", "Codex mcp_servers must be a TOML table"},
             {"claude", "user", homes.claude_state(), "{\"projects\": {\"p\": {\"mcpServers\": {}}}, \"x\": [", "Failed to read Claude Code state: "},
             {"claude", "local", homes.claude_state(), "{\"projects\": {}}", "Claude Code's state file has no writable MCP section"},
         }) {
        homes.put(c.path, c.text);
        auto added = add_mcp_server(c.agent, c.scope, "n", McpServerConfig{.command = "c"}, project());
        ASSERT_FALSE(added) << c.text;
        EXPECT_TRUE(added.error().starts_with(c.error_prefix)) << added.error();
        EXPECT_EQ(file_text(c.path), c.text);
        fs::path backup = c.path;
        backup += ".mivora-backup";
        EXPECT_FALSE(fs::exists(backup)) << c.text;
        // Several cases share a path, so each file is removed before the next case writes its own.
        fs::remove(c.path);
    }
}

TEST_F(McpFiles, CodexEditsKeepUnmanagedKeysAndEveryOtherValue) {
    // Holds a comment, a date-time, a quoted dotted key and a table outside "mcp_servers", all of
    // which must survive the edit.
    const std::string original = R"(# my settings
model = "o3"
retries = 3
ratio = 0.5
since = 2024-01-02T03:04:05Z

[mcp_servers.srv]
command = "old"
args = ["a", "b"]
startup_timeout_sec = 20

[mcp_servers."x.y"]
url = "https://x"

[profiles.p]
depth = 2
)";
    homes.put(homes.codex_config(), original);
    auto updated = update_mcp_server("codex", "user", "srv", McpServerConfig{.command = "new"}, project());
    ASSERT_TRUE(updated) << updated.error();
    // Compared as parsed tables, so only values count: "args" gone, "command" replaced,
    // "startup_timeout_sec" and every other value kept.
    toml::table expected = toml::parse(original);
    expected["mcp_servers"]["srv"].as_table()->erase("args");
    expected["mcp_servers"]["srv"].as_table()->insert_or_assign("command", "new");
    EXPECT_EQ(toml::parse(file_text(homes.codex_config())), expected) << file_text(homes.codex_config());
    // The quoted key "x.y" is one server name, not a nested table.
    EXPECT_EQ(names("codex", "user"), (std::vector<std::string>{"srv", "x.y"}));

    // Deleting every server keeps the table's header.
    ASSERT_TRUE(delete_mcp_server("codex", "user", "srv", project()));
    ASSERT_TRUE(delete_mcp_server("codex", "user", "x.y", project()));
    EXPECT_NE(file_text(homes.codex_config()).find("[mcp_servers]"), std::string::npos);

    // A missing file and folder are created.
    auto added = add_mcp_server("codex", "workspace", "w", McpServerConfig{.type = "http", .url = "https://w"}, project());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(file_text(fs::path(homes.project()) / ".codex" / "config.toml"), "[mcp_servers.w]\nurl = \"https://w\"\n");
}

TEST_F(McpFiles, ClaudeStateEditsKeepEveryOtherByteAndFollowALinkedDotfile) {
    // The head holds CRLF line ends, a decoy inside a string and a project member without a
    // section, none of which may change.
    const std::string head = "{\r\n  \"numStartups\": 12,\r\n  \"tip\": \"\\\"mcpServers\\\": {}\",\r\n  \"projects\": {\"" +
                             homes.project() + "\": {\"allowedTools\": []}},\r\n  \"mcpServers\": ";
    const std::string tail = ",\r\n  \"userID\": \"abc\"\r\n}\r\n";
    const fs::path real = homes.home() / "dotfiles" / "claude.json";
    homes.put(real, head + "{\"keep\": {\"command\": \"k\", \"extra\": 1}}" + tail);
    ::chmod(real.c_str(), 0600);
    // The state path is a link to the real file, as with dotfiles kept elsewhere.
    fs::create_symlink(real, homes.claude_state());

    auto added = add_mcp_server("claude", "user", "web", McpServerConfig{.type = "sse", .url = "https://w"}, project());
    ASSERT_TRUE(added) << added.error();
    // The link stays a link, the real file is the one rewritten, and its 0600 mode is kept.
    EXPECT_TRUE(fs::is_symlink(homes.claude_state()));
    // Only the section is re-rendered, with LF line ends; the CRLF bytes around it stay.
    EXPECT_EQ(file_text(real), head +
                                   "{\n  \"keep\": {\n    \"command\": \"k\",\n    \"extra\": 1\n  },\n  \"web\": {\n"
                                   "    \"type\": \"sse\",\n    \"url\": \"https://w\"\n  }\n}" +
                                   tail);
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Emptied, the section is the short text "{}" between the same bytes.
    ASSERT_TRUE(delete_mcp_server("claude", "user", "keep", project()));
    ASSERT_TRUE(delete_mcp_server("claude", "user", "web", project()));
    EXPECT_EQ(file_text(real), head + "{}" + tail);
    ASSERT_TRUE(add_mcp_server("claude", "user", "keep", McpServerConfig{.command = "k"}, project()));
    ASSERT_TRUE(add_mcp_server("claude", "user", "web", McpServerConfig{.command = "w"}, project()));

    // A local server goes into the project's member, which had no section.
    auto local = add_mcp_server("claude", "local", "loc", McpServerConfig{.command = "l"}, project());
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(names("claude", "local"), (std::vector<std::string>{"loc"}));
    EXPECT_EQ(names("claude", "user"), (std::vector<std::string>{"keep", "web"}));
    // The local insertion leaves the bytes after the root section as they were.
    EXPECT_TRUE(file_text(real).ends_with(tail));

}

TEST_F(McpFiles, AMissingStateFileStartsFromTheSkeleton) {
    // With no state file, a skeleton is written holding the project member; the new file gets mode
    // 0600.
    auto local = add_mcp_server("claude", "local", "loc", McpServerConfig{.command = "l"}, project());
    ASSERT_TRUE(local) << local.error();
    auto parsed = json::parse(file_text(homes.claude_state()));
    EXPECT_EQ(parsed["projects"][homes.project()]["mcpServers"]["loc"]["command"], "l");
    struct stat st{};
    ASSERT_EQ(::stat(homes.claude_state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(homes.claude_state());
    // The user scope starts from a compact skeleton whose section alone is then re-rendered with
    // indents.
    ASSERT_TRUE(add_mcp_server("claude", "user", "u", McpServerConfig{.command = "u"}, project()));
    EXPECT_EQ(file_text(homes.claude_state()), "{\"mcpServers\":{\n  \"u\": {\n    \"command\": \"u\"\n  }\n}}");
}

}  // namespace
}  // namespace mivora

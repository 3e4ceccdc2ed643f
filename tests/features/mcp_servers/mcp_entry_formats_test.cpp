// The three MCP entry formats read into one record and written back, with merges that keep what the
// application does not manage; the JSONC clean-up of hand-written files.
#include <gtest/gtest.h>

#include "features/mcp_servers/mcp_entry_formats.hpp"
#include "features/mcp_servers/mcp_json_config.hpp"

namespace mivora {
namespace {

// Parses the literal and reads it as an entry of the given format, Claude style unless stated.
McpServerConfig read(const char* text, McpEntryFormat format = McpEntryFormat::ClaudeStyle) {
    return read_mcp_json_entry(json::parse(text), format);
}

TEST(McpTransport, OnlyTheExactLowerCaseLabelsAreRemote) {
    struct Case {
        std::optional<std::string> type;
        const char* transport;
    };
    // Only the exact labels "sse", "http" and "ws" count as remote; a wrong case, "wss", "stdio",
    // an empty label or none all mean stdio.
    for (const auto& c : std::vector<Case>{{std::nullopt, "stdio"}, {"sse", "sse"}, {"http", "http"}, {"ws", "ws"},
                                           {"HTTP", "stdio"}, {"wss", "stdio"}, {"stdio", "stdio"}, {"", "stdio"}}) {
        McpServerConfig config;
        config.type = c.type;
        EXPECT_EQ(mcp_transport_name(config), c.transport) << c.type.value_or("(none)");
    }
}

TEST(McpEntryFormats, ClaudeStyleEntriesReadUrlTypeAndSkipWrongKinds) {
    auto ws = read(R"({"url":"ws://h/x"})");
    EXPECT_EQ(ws.type, "ws");
    EXPECT_EQ(read(R"({"url":"https://h"})").type, "http");
    EXPECT_EQ(read(R"({"command":"x"})").type, std::nullopt);
    EXPECT_EQ(read(R"({"type":"grpc","command":"x"})").type, "grpc");  // listed as stdio

    // "url" wins over "serverUrl" even when it is not a string; "serverUrl" only when "url" is absent.
    EXPECT_EQ(read(R"({"serverUrl":"http://s"})").url, "http://s");
    EXPECT_EQ(read(R"({"url":"http://u","serverUrl":"http://s"})").url, "http://u");
    // A "url" that is not a string still blocks "serverUrl", and the result has no URL.
    EXPECT_EQ(read(R"({"url":5,"serverUrl":"http://s"})").url, std::nullopt);

    // Array items and map values that are not strings are dropped, not converted, and a non-string
    // "cwd" leaves cwd absent.
    auto mixed = read(R"({"command":"node","args":["a",1,"b",null],"env":{"K":"v","N":2},"headers":{"H":"x","B":true},"cwd":7})");
    EXPECT_EQ(mixed.command, "node");
    EXPECT_EQ(mixed.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mixed.env, (std::map<std::string, std::string>{{"K", "v"}}));
    EXPECT_EQ(mixed.headers, (std::map<std::string, std::string>{{"H", "x"}}));
    EXPECT_EQ(mixed.cwd, std::nullopt);
}

TEST(McpEntryFormats, OpenCodeEntriesReadCommandArraysAndTypes) {
    // For OpenCode, "local" reads as no type, the first array item is the command and the rest are
    // args, and "environment" becomes env.
    auto local = read(R"({"type":"local","command":["prog","a",3,"b"],"environment":{"E":"1"}})", McpEntryFormat::OpenCode);
    EXPECT_EQ(local.type, std::nullopt);
    EXPECT_EQ(local.command, "prog");
    EXPECT_EQ(local.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(local.env, (std::map<std::string, std::string>{{"E", "1"}}));
    // "remote" and any other label other than "local" read as "http".
    EXPECT_EQ(read(R"({"type":"remote"})", McpEntryFormat::OpenCode).type, "http");
    EXPECT_EQ(read(R"({"type":"other","url":"http://x"})", McpEntryFormat::OpenCode).type, "http");
    // When the array's first item is not a string, no command is read.
    EXPECT_EQ(read(R"({"command":[1,"x"]})", McpEntryFormat::OpenCode).command, std::nullopt);
}

TEST(McpEntryFormats, CodexTablesReadHttpHeadersAndStringsOnly) {
    // A Codex URL implies "http", "http_headers" fill the headers, and values that are not strings
    // are dropped.
    auto table = toml::parse(R"(url = "https://h"
args = ["a", 1]
[env]
K = "v"
N = 2
[http_headers]
Authorization = "Bearer x"
)");
    auto config = read_codex_mcp_entry(table);
    EXPECT_EQ(config.type, "http");
    EXPECT_EQ(config.args, (std::vector<std::string>{"a"}));
    EXPECT_EQ(config.env, (std::map<std::string, std::string>{{"K", "v"}}));
    EXPECT_EQ(config.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer x"}}));
}

TEST(McpEntryFormats, WrittenShapesPerFormat) {
    McpServerConfig stdio{.command = "npx", .args = {"-y", "srv"}, .env = {{"K", "v"}}, .cwd = "/w"};
    McpServerConfig sse{.type = "sse", .url = "https://h/sse", .headers = {{"A", "b"}}};
    struct Case {
        const McpServerConfig* config;
        McpEntryFormat format;
        const char* json_text;
    };
    // Claude style writes a type only for remote servers. Antigravity writes "serverUrl" and no
    // type. OpenCode writes "local" or "remote", one command array and "environment".
    for (const auto& c : std::vector<Case>{
             {&stdio, McpEntryFormat::ClaudeStyle, R"({"command":"npx","args":["-y","srv"],"env":{"K":"v"},"cwd":"/w"})"},
             {&sse, McpEntryFormat::ClaudeStyle, R"({"type":"sse","url":"https://h/sse","headers":{"A":"b"}})"},
             {&sse, McpEntryFormat::Antigravity, R"({"serverUrl":"https://h/sse","headers":{"A":"b"}})"},
             {&stdio, McpEntryFormat::OpenCode, R"({"type":"local","command":["npx","-y","srv"],"environment":{"K":"v"},"cwd":"/w"})"},
             {&sse, McpEntryFormat::OpenCode, R"({"type":"remote","url":"https://h/sse","headers":{"A":"b"}})"},
         })
        EXPECT_EQ(build_mcp_json_entry(*c.config, c.format).dump(), c.json_text);

    // Codex entries take no type key. Env and headers become inline tables, the headers under
    // "http_headers".
    EXPECT_EQ(build_codex_mcp_entry(stdio), toml::parse(R"(command = "npx"
args = ["-y", "srv"]
cwd = "/w"
env = { K = "v" })"));
    EXPECT_EQ(build_codex_mcp_entry(sse), toml::parse(R"(url = "https://h/sse"
http_headers = { A = "b" })"));
}

TEST(McpEntryFormats, MergesKeepUnmanagedMembersAndDropStaleOnes) {
    // Managed members are replaced or dropped ("command", "args", "serverUrl"), and unmanaged ones
    // ("enabled", "timeout") are kept. sorted_json makes the comparison ignore member order.
    const json existing = json::parse(R"({"command":"old","args":["x"],"serverUrl":"s","enabled":false,"timeout":30})");
    McpServerConfig next{.command = "new"};
    EXPECT_EQ(sorted_json(merge_mcp_json_entry(&existing, next, McpEntryFormat::ClaudeStyle)).dump(),
              R"({"command":"new","enabled":false,"timeout":30})");
    // An existing value that is not an object is replaced by a fresh entry.
    const json not_object = json("text");
    EXPECT_EQ(merge_mcp_json_entry(&not_object, next, McpEntryFormat::ClaudeStyle).dump(), R"({"command":"new"})");

    auto old_table = toml::parse(R"(command = "old"
args = ["x"]
startup_timeout_sec = 20
enabled = true)");
    // The Codex merge follows the same rule: "args" dropped, unmanaged keys kept.
    auto merged = merge_codex_mcp_entry(&old_table, next);
    EXPECT_EQ(merged, toml::parse(R"(command = "new"
startup_timeout_sec = 20
enabled = true)"));
}

TEST(McpJsonConfig, CommentsAndTrailingCommasAreToleratedOutsideStrings) {
    auto parsed = parse_mcp_json_text("\xEF\xBB\xBF{\n  // servers\n  \"mcpServers\": { /* a\nb */\n"
                                      "    \"x\": {\"url\": \"http://a//b\", \"args\": [\"/*\", \"\\\"//\",],},\n  },\n}");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["mcpServers"]["x"]["url"], "http://a//b");
    EXPECT_EQ((*parsed)["mcpServers"]["x"]["args"], json::parse(R"(["/*", "\"//"])"));
    // Line breaks inside removed comments stay, so later parse errors keep their line numbers.
    EXPECT_EQ(clean_jsonc_text("a/* x\ny */b//c\nd"), "a\nb\nd");
    // A trailing comma becomes a space, so byte offsets stay the same. A comma with nothing after
    // it stays, and the parser then reports it.
    EXPECT_EQ(clean_jsonc_text("[1,]"), "[1 ]");
    EXPECT_EQ(clean_jsonc_text("[1,"), "[1,");

    // Text that is only a BOM or whitespace reads as an empty object, not as a parse error.
    EXPECT_EQ(parse_mcp_json_text("\xEF\xBB\xBF"), json::object());
    EXPECT_EQ(parse_mcp_json_text(" \n\t"), json::object());
    auto broken = parse_mcp_json_text("{\"a\": }");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse MCP config: ")) << broken.error();
}

}  // namespace
}  // namespace mivora

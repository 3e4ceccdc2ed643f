#pragma once
// The shallow test of one configured MCP server: a local (stdio) server counts as working when its
// command starts and is still running (or has ended well) after 500 ms; a remote server when a TCP
// connection to its host and port succeeds within 3 s. No MCP message is exchanged.
//
// The stdio test runs the command with an argument vector (never a shell) in a session and process
// group of its own. Its standard input is a pipe that stays open for the whole wait (a closed or
// empty input would end a stdio server at once); its output goes to pipes that are not read. After
// the wait the whole group, and whatever it started, is ended and reaped, also when the command
// ended by itself. A command that exits within the wait with a non-zero status, or is killed by a
// signal, failed to start.
//
// Blocking: up to about half a second (stdio) or 3 s plus name resolution (remote). Run it on the
// blocking pool. Calls share nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "features/mcp_servers/mcp_catalog.hpp"
#include "features/mcp_servers/mcp_records.hpp"

namespace mivora {

struct McpServerAddress {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const McpServerAddress&, const McpServerAddress&) = default;
};

// The host and port of a server URL, split by hand (any scheme; "http" without "://"; user
// information before "@" dropped; "[v6]" hosts; default port 443 for https and wss, 80 otherwise).
// "Invalid MCP server URL" for an unclosed bracket or a port after ":" that is not a number.
Result<McpServerAddress> split_mcp_server_url(std::string_view url);

struct McpTestTimings {
    std::chrono::milliseconds stdio_wait{500};
    std::chrono::milliseconds connect_timeout{3000};
};

McpServerTestResult test_stdio_mcp_server(const std::string& name, const McpServerInfo& server,
                                          const McpTestTimings& timings = {});
Result<McpServerTestResult> test_remote_mcp_server(const std::string& name, const McpServerInfo& server,
                                                   const McpTestTimings& timings = {});

// Finds the server in its scope and tests it.
Result<McpServerTestResult> run_mcp_server_test(std::string_view agent, std::string_view scope, std::string_view name,
                                                const OptionalProject& project, const McpTestTimings& timings = {});

}  // namespace mivora

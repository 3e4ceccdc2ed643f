/*
 * Tests one configured MCP server. run_mcp_server_test checks the agent and scope, reads the
 * scope's servers and picks the one whose name matches the trimmed request name. A "stdio" server
 * goes to test_stdio_mcp_server. Any other type goes to test_remote_mcp_server, which splits the
 * URL with split_mcp_server_url and tries a TCP connection. Bad input, a missing server and an
 * unresolvable host are Result errors, while a server that cannot be started or reached gives a
 * successful Result whose record has success false.
 */
#include "features/mcp_servers/mcp_server_test.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "platform/process.hpp"

// The process environment, copied into each stdio child by child_environment.
extern char** environ;

namespace mivora {

namespace {

constexpr std::string_view kInvalidUrl = "Invalid MCP server URL";

// Example: "8080" gives 8080 and "+80" gives 80; "", "80a", "-1" and "70000" give nothing, the
// last because it is above 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Builds "NAME=value" strings: every inherited entry whose name is not in `extra`, then every
// entry of `extra`. With PATH=/usr/bin inherited and extra {PATH: /opt/bin}, only PATH=/opt/bin
// remains, at the end. An inherited entry without "=" is always kept.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        const std::string name(text.substr(0, eq));
        if (eq != std::string_view::npos && extra.contains(name)) continue;
        out.emplace_back(text);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::string describe_status(const platform::ExitStatus& status) {
    // A signal takes precedence over the exit code in the description.
    if (status.signal != 0) return fmt::format("terminated by signal {} ({})", status.signal, ::strsignal(status.signal));
    return fmt::format("exited with status {}", status.code);
}

}  // namespace

Result<McpServerAddress> split_mcp_server_url(std::string_view url) {
    std::string_view scheme = "http";
    std::string_view rest = url;
    // Without "://" the whole text is the rest and the scheme stays "http", so "host:9000/x" gives
    // host "host" and port 9000.
    if (const auto sep = url.find("://"); sep != std::string_view::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    const std::uint16_t default_port = (scheme == "https" || scheme == "wss") ? 443 : 80;
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The last "@" ends the user information, so the host is taken from what follows the final
    // "@".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    McpServerAddress address;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(std::string(kInvalidUrl));
        address.host = std::string(authority.substr(1, close - 1));
        const auto port_text = close + 2 <= authority.size() ? authority.substr(close + 2) : std::string_view{};
        // Inside brackets, a port text that does not parse gives the scheme's default port.
        address.port = parse_port(port_text).value_or(default_port);
        return address;
    }
    const auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon == std::string_view::npos) {
        address.port = default_port;
        return address;
    }
    auto port = parse_port(authority.substr(colon + 1));
    // Outside brackets, the text after ":" must parse as a port, so "host:" and "host:abc" fail.
    if (!port) return fail(std::string(kInvalidUrl));
    address.port = *port;
    return address;
}

McpServerTestResult test_stdio_mcp_server(const std::string& name, const McpServerInfo& server,
                                          const McpTestTimings& timings) {
    platform::SpawnOptions options;
    // run_mcp_server_test refuses a stdio server without a command before calling here.
    options.program = server.command.value_or("");
    options.args = server.args;
    options.env = child_environment(server.env);
    if (server.cwd) options.cwd = std::filesystem::path(*server.cwd);
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn_process(options);
    if (!spawned) return {false, fmt::format("Failed to start MCP server: {}", spawned.error())};
    // The input pipe stays open (held by `spawned`) for the whole wait.
    const auto ended = spawned->child.wait_for(timings.stdio_wait);
    // The kill runs in both cases, with no grace period, so nothing the command started outlives
    // the test.
    spawned->child.kill_tree(platform::KillOptions{.first_signal = SIGKILL, .grace = std::chrono::milliseconds(0)});
    // A child that was still running is reaped after the kill.
    if (!ended) (void)spawned->child.wait();
    // A child that exited with status 0 within the wait also counts as started.
    if (ended && !ended->success())
        return {false, fmt::format("Failed to start MCP server: {}", describe_status(*ended))};
    return {true, fmt::format("MCP server '{}' started successfully", name)};
}

Result<McpServerTestResult> test_remote_mcp_server(const std::string& name, const McpServerInfo& server,
                                                   const McpTestTimings& timings) {
    // Requires the url to be set; run_mcp_server_test checks this before calling.
    auto address = split_mcp_server_url(*server.url);
    if (!address) return fail(address.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as decimal text, so AI_NUMERICSERV skips any service-name lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address->port);
    const int rc = ::getaddrinfo(address->host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno; every other code has its own text from
        // gai_strerror.
        const std::string cause = rc == EAI_SYSTEM ? platform::os_error_text(errno) : ::gai_strerror(rc);
        return fail(fmt::format("Failed to resolve MCP server address: {}", cause));
    }
    // Owns the address list from here on, so every later return frees it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    if (!found) return fail("Unable to resolve MCP server address");

    // Only the first resolved address is tried; the socket is non-blocking so that the connect can
    // be bounded by connect_timeout.
    platform::UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
    if (!fd) return McpServerTestResult{false, fmt::format("Failed to connect: {}", platform::os_error_text(errno))};
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return McpServerTestResult{false, fmt::format("Failed to connect: {}", platform::os_error_text(errno))};
        pollfd p{fd.get(), POLLOUT, 0};
        int ready;
        do {
            // A poll interrupted by a signal is retried, each time with the full timeout.
            ready = ::poll(&p, 1, static_cast<int>(timings.connect_timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return McpServerTestResult{false, "Failed to connect: connection timed out"};
        if (ready < 0)
            return McpServerTestResult{false, fmt::format("Failed to connect: {}", platform::os_error_text(errno))};
        int error = 0;
        socklen_t length = sizeof error;
        // Becoming writable only means the connect finished; SO_ERROR tells whether it succeeded,
        // for example a refused connection.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0)
            return McpServerTestResult{false, fmt::format("Failed to connect: {}", platform::os_error_text(error))};
    }
    return McpServerTestResult{true, fmt::format("MCP server '{}' is reachable", name)};
}

Result<McpServerTestResult> run_mcp_server_test(std::string_view agent_key, std::string_view scope,
                                                std::string_view raw_name, const OptionalProject& project,
                                                const McpTestTimings& timings) {
    auto agent = parse_mcp_agent(agent_key);
    if (!agent) return fail(agent.error());
    if (auto valid = validate_mcp_scope(*agent, scope, project); !valid) return fail(valid.error());
    const std::string name(trim_unicode_space(raw_name));
    auto servers = read_mcp_servers(agent_key, scope, project);
    if (!servers) return fail(servers.error());
    // The first server with the trimmed name is the one tested.
    auto it = std::find_if(servers->begin(), servers->end(), [&](const McpServerInfo& s) { return s.name == name; });
    if (it == servers->end()) return fail(fmt::format("MCP server '{}' does not exist", name));
    // Any type other than "stdio" is treated as remote.
    if (it->server_type == "stdio") {
        if (!it->command) return fail("Stdio MCP server is missing a command");
        return test_stdio_mcp_server(name, *it, timings);
    }
    if (!it->url) return fail("Remote MCP server is missing a URL");
    return test_remote_mcp_server(name, *it, timings);
}

}  // namespace mivora

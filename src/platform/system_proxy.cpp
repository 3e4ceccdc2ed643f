/*
 * Reads the desktop's proxy settings by running gsettings list-recursively on the GNOME proxy
 * schema as a child process and parsing its listing into a SystemProxySnapshot. When gsettings is
 * not on PATH, or reports that the schema is missing, the *_proxy environment variables are used
 * instead. The helpers unescape GVariant text values, parse ports, join hosts and ports, find a
 * program on PATH, and spawn a child with bounded time and output. When the settings exist but
 * cannot be read (start failure, timeout, other failure, or a listing without a mode), the
 * snapshot comes back with readable set to false.
 */
#include "platform/system_proxy.hpp"
#include "core/utf8_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace mivora::platform {
namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";

// Newlines are not stripped here because the caller has already split the text into lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A GVariant string in text form ('...' or "..."), unescaped; absent when `text` is not one.
std::optional<std::string> gvariant_string(std::string_view text) {
    // Two characters are the minimum for an opening and a closing quote.
    if (text.size() < 2) return std::nullopt;
    char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the last character is kept as a literal backslash.
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char e = text[++i];
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'u':
            case 'U': {
                std::size_t digits = e == 'u' ? 4 : 8;
                if (i + digits < text.size()) {
                    auto hex = std::string(text.substr(i + 1, digits));
                    char* end = nullptr;
                    unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                    // The whole group must parse as hex. Otherwise only the letter is kept, and
                    // the digits are then copied as plain characters.
                    if (end && *end == '\0' && hex.size() == digits) {
                        append_utf8(out, cp);
                        i += digits;
                        break;
                    }
                }
                out.push_back(e);
                break;
            }
            default: out.push_back(e); break;
        }
    }
    return out;
}

std::optional<long> gvariant_integer(std::string_view text) {
    // Typed forms ("uint32 8080") carry the type first.
    auto space = text.rfind(' ');
    // "uint32 8080" becomes "8080". An untyped "8080" has no space and is used whole.
    if (space != std::string_view::npos) text = text.substr(space + 1);
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        // A sign or any other non-digit rejects the value, so negative ports yield nullopt.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checking inside the loop stops long digit strings before they can overflow. Anything
        // above 65535 is not a port.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

// "host:port" for one piece; IPv6 hosts in brackets; no port when 0.
std::string host_and_port(const std::string& host, long port) {
    std::string h = host;
    // A bare IPv6 host such as "::1" with port 8080 gives "[::1]:8080". Hosts that carry a scheme,
    // or are already bracketed, are left unchanged.
    if (h.find(':') != std::string::npos && h.find("://") == std::string::npos && h.front() != '[') h = "[" + h + "]";
    return port > 0 ? fmt::format("{}:{}", h, port) : h;
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        // Empty and relative PATH entries are skipped, so the result is always an absolute path or
        // empty.
        if (!entry.empty() && entry.front() == '/') {
            std::string candidate = std::string(entry) + "/" + name;
            struct stat st{};
            // The candidate must be a regular file that this process may execute. Directories with
            // the same name do not match.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// started stays false when a pipe or the spawn fails. exit_code stays -1 unless the child exited
// normally before the limit ran out.
struct ChildOutput {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` with `env`, standard input from /dev/null, and collects both output streams within
// `limit`. The child is killed when the limit runs out.
ChildOutput run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
    ChildOutput result;
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of any later exec. The dup2 copies onto 1 and 2 in the child
    // do not inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // In the child, every descriptor above standard error is closed, so only the three redirected
    // streams are inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SIGPIPE is reset to its default and the signal mask is cleared, so the child is not affected
    // by how the parent handles signals. The new process group lets kill(-pid) reach the child's
    // descendants too.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path, such as the absolute one from
    // find_on_path.
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_streams = 2;
    char chunk[4096];
    while (open_streams > 0) {
        // The remaining time is recomputed on every pass, so the whole loop, not each single poll,
        // is bounded by limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also trigger a read, which returns 0 or an error and closes that
            // stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                auto& sink = i == 0 ? result.out : result.err;
                // Once a stream holds 1 MiB (possibly exceeded by less than one chunk), further
                // output is read but dropped, so the child never blocks on a full pipe.
                if (sink.size() < (1u << 20)) sink.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // On timeout the whole process group is killed. The waitpid that follows reaps the child
    // either way.
    if (result.timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal keeps exit_code -1, which read_system_proxy treats as a failure.
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> our_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace

// Each line is "schema key value", and the value may contain spaces. A later duplicate key
// overwrites an earlier one, and lines with fewer than two spaces are ignored.
std::optional<SystemProxySnapshot> snapshot_from_gsettings_listing(std::string_view listing) {
    // key (with its schema) -> value text
    std::map<std::string, std::string, std::less<>> values;
    while (!listing.empty()) {
        auto newline = listing.find('\n');
        auto line = trim(listing.substr(0, newline));
        listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
        auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        auto schema = line.substr(0, first);
        auto key = line.substr(first + 1, second - first - 1);
        values[fmt::format("{} {}", schema, key)] = std::string(trim(line.substr(second + 1)));
    }
    auto text = [&](std::string_view schema, std::string_view key) -> std::optional<std::string> {
        auto it = values.find(fmt::format("{} {}", schema, key));
        if (it == values.end()) return std::nullopt;
        return gvariant_string(it->second);
    };
    // A missing or unparsable port counts as 0, which host_and_port renders as no port.
    auto integer = [&](std::string_view schema, std::string_view key) -> long {
        auto it = values.find(fmt::format("{} {}", schema, key));
        if (it == values.end()) return 0;
        return gvariant_integer(it->second).value_or(0);
    };

    auto mode = text(kSchema, "mode");
    // A listing without a readable mode string is not a proxy listing at all.
    if (!mode) return std::nullopt;
    SystemProxySnapshot snapshot;
    // Entries are joined in http, https, socks order. An http host "cache" on port 3128 plus a
    // socks host "::1" on port 1080 give "http=cache:3128;socks=[::1]:1080". Schemes with a blank
    // host are left out.
    if (*mode == "manual") {
        snapshot.manual_enabled = true;
        std::string server;
        for (std::string_view scheme : {"http", "https", "socks"}) {
            std::string sub = fmt::format("{}.{}", kSchema, scheme);
            auto host = text(sub, "host");
            if (!host || std::string(trim(*host)).empty()) continue;
            if (!server.empty()) server += ";";
            server += fmt::format("{}={}", scheme, host_and_port(std::string(trim(*host)), integer(sub, "port")));
        }
        snapshot.server = std::move(server);
    } else if (*mode == "auto") {
        auto pac = text(kSchema, "autoconfig-url");
        if (pac && !pac->empty()) snapshot.auto_config_url = std::move(*pac);
    }
    return snapshot;
}

SystemProxySnapshot snapshot_from_environment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    // The lowercase name wins over the uppercase one. A value that is blank after trimming counts
    // as unset.
    auto read = [&](const std::string& lower, const std::string& upper) -> std::string {
        for (const auto& name : {lower, upper}) {
            auto value = getenv(name);
            if (value && !trim(*value).empty()) return std::string(trim(*value));
        }
        return {};
    };
    std::string http = read("http_proxy", "HTTP_PROXY");
    std::string https = read("https_proxy", "HTTPS_PROXY");
    std::string all = read("all_proxy", "ALL_PROXY");
    if (http.empty()) http = all;
    if (https.empty()) https = all;
    SystemProxySnapshot snapshot;
    if (http.empty() && https.empty()) return snapshot;
    snapshot.manual_enabled = true;
    std::string server;
    if (!http.empty()) server = "http=" + http;
    if (!https.empty()) server += (server.empty() ? "" : ";") + std::string("https=") + https;
    snapshot.server = std::move(server);
    return snapshot;
}

SystemProxySnapshot read_system_proxy() { return read_system_proxy(SystemProxyProbe{}); }

SystemProxySnapshot read_system_proxy(const SystemProxyProbe& probe) {
    // A probe may supply its own environment lookup. Without one, the process environment is read.
    auto getenv = probe.getenv ? probe.getenv : [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    // An explicit program in the probe skips the PATH search. If nothing is found, the environment
    // fallback is used.
    std::string program = probe.gsettings_program.empty() ? find_on_path("gsettings") : probe.gsettings_program;
    if (program.empty()) return snapshot_from_environment(getenv);

    auto env = probe.gsettings_environment ? *probe.gsettings_environment : our_environment();
    // Any existing LC_ALL is replaced, because the "No such schema" check below matches
    // untranslated error text.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("LC_ALL="); });
    env.emplace_back("LC_ALL=C.UTF-8");  // stable error texts, UTF-8 output
    auto child = run_child({program, "list-recursively", std::string(kSchema)}, env, probe.limit);

    SystemProxySnapshot unreadable;
    unreadable.readable = false;
    if (!child.started) {
        // A program that exists but cannot be started: the settings are there but unreadable.
        return unreadable;
    }
    if (child.timed_out) return unreadable;
    // Only a missing schema falls back to the environment. Any other failing exit means settings
    // that exist but cannot be read.
    if (child.exit_code != 0) {
        if (child.err.find("No such schema") != std::string::npos ||
            child.err.find("No schemas installed") != std::string::npos)
            return snapshot_from_environment(getenv);  // no GNOME proxy settings on this desktop
        return unreadable;
    }
    auto snapshot = snapshot_from_gsettings_listing(child.out);
    // A listing that lacks a mode string is reported as unreadable rather than as having no proxy.
    return snapshot ? *snapshot : unreadable;
}

}  // namespace mivora::platform

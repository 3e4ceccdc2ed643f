/*
 * Collects the concrete Host aliases of an ssh client configuration, following its Include lines.
 * parse_ssh_config_file reads each file once by canonical path, within limits on depth, file count
 * and size. It takes each line's keyword and arguments, ignores every keyword but Host and
 * Include, and records literal Host names together with their file. Include arguments get tokens,
 * ${VAR}, ~ and the base folder applied, are glob-expanded one path component at a time, and the
 * matched files are parsed recursively in sorted order. The SshConfigScan carries visited files,
 * seen aliases and the environment hook through the whole recursion, so the first file to name an
 * alias keeps it.
 */
#include "features/remote/ssh_config_reader.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Uses trim_unicode_space only to find where the text starts, then returns the rest of the
// original view so trailing content stays. This relies on the trimmed view pointing into `text`;
// all-space input gives an empty view.
std::string_view skip_leading_space(std::string_view text) {
    auto trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Folds only A-Z, so "HOST" and "Include" match their keywords while non-ASCII bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A missing file, or a path that runs through a non-directory, is treated as absent and skipped
// instead of failing.
bool is_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// A bracket that never closes makes a pattern invalid; fnmatch would take it literally.
bool glob_is_valid(std::string_view pattern) {
    // A ']' right after '[' or after the negation sign is a member, not the end. So "[!]x]" is
    // valid, while "[]" and "a[b" run off the end and are invalid.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
        if (j < pattern.size() && pattern[j] == ']') ++j;
        while (j < pattern.size() && pattern[j] != ']') ++j;
        if (j >= pattern.size()) return false;
        i = j;
    }
    return true;
}

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// The scan's environment hook, when set, replaces the process environment. A value that is not
// valid UTF-8 counts as unset.
std::optional<std::string> lookup(const SshConfigScan& scan, std::string_view name) {
    auto value = scan.environment ? scan.environment(name) : process_environment(name);
    if (value && find_utf8_error(*value)) return std::nullopt;
    return value;
}

// Tokens, the home sign and the base folder applied to one Include argument; none when the
// argument is to be skipped.
std::optional<fs::path> resolve_include_argument(const SshConfigScan& scan, std::string_view argument,
                                                 const fs::path& base_folder) {
    // %% gives %, %d gives the home folder, and %u gives USER or else USERNAME. Another %-letter,
    // a trailing %, an unclosed ${ or an unset variable skips the whole argument. For example,
    // "${CFG}/x" with CFG=/etc becomes "/etc/x".
    std::string out;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        char c = argument[i];
        if (c == '%') {
            if (i + 1 >= argument.size()) return std::nullopt;
            char t = argument[++i];
            if (t == '%') {
                out += '%';
            } else if (t == 'd') {
                out += scan.home.string();
            } else if (t == 'u') {
                auto user = lookup(scan, "USER");
                if (!user) user = lookup(scan, "USERNAME");
                if (!user) return std::nullopt;
                out += *user;
            } else {
                return std::nullopt;
            }
        } else if (c == '$' && i + 1 < argument.size() && argument[i + 1] == '{') {
            auto close = argument.find('}', i + 2);
            if (close == std::string_view::npos) return std::nullopt;
            auto value = lookup(scan, argument.substr(i + 2, close - i - 2));
            if (!value) return std::nullopt;
            out += *value;
            i = close;
        } else {
            out += c;
        }
    }
    fs::path path;
    // ~ is expanded only as the whole argument or before a slash or backslash; "~user" stays
    // literal and is then joined to the base folder as a relative path.
    if (out == "~") {
        path = scan.home;
    } else if (out.starts_with("~/") || out.starts_with("~\\")) {
        path = scan.home / out.substr(2);
    } else {
        path = out;
    }
    if (!path.is_absolute()) path = base_folder / path;
    return path;
}

// A candidate is excluded when any "!pattern" argument matches it. Negations with an invalid glob
// are ignored, and FNM_NOESCAPE makes backslashes literal.
bool negation_matches(const std::vector<std::string>& arguments, const std::string& candidate) {
    for (const auto& argument : arguments) {
        if (!argument.starts_with('!')) continue;
        auto pattern = argument.substr(1);
        if (!glob_is_valid(pattern)) continue;
        if (fnmatch(pattern.c_str(), candidate.c_str(), FNM_NOESCAPE) == 0) return true;
    }
    return false;
}

// For example, "Host web !web db" records only "db": "web" is dropped by the "!web" negation, and
// "!web" itself is skipped. An alias already seen in an earlier line or file is not added again.
void record_host_line(SshConfigScan& scan, const std::vector<std::string>& arguments, const std::string& file) {
    for (const auto& argument : arguments) {
        if (argument.starts_with('!') || argument.find_first_of("*?[]") != std::string::npos) continue;
        if (negation_matches(arguments, argument)) continue;
        if (!scan.seen_aliases.insert(argument).second) continue;
        scan.aliases.push_back({argument, file});
    }
}

}  // namespace

// Builds the code prefix, then the lossily decoded path, then the message in parentheses.
std::string ssh_config_read_error(const fs::path& path, std::string_view message) {
    std::string out = "remote_ssh_config_read_failed: ";
    out += decode_utf8_lossy(path.string());
    out += " (";
    out += message;
    out += ")";
    return out;
}

std::optional<std::vector<std::string>> split_ssh_config_arguments(std::string_view rest) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '#' && !quoted) break;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < rest.size() &&
                   (rest[i + 1] == ' ' || rest[i + 1] == '\t' || rest[i + 1] == '"' || rest[i + 1] == '#' ||
                    rest[i + 1] == '\\')) {
            current += rest[++i];
        } else if (is_ascii_space(c) && !quoted) {
            flush();
        } else {
            current += c;
        }
    }
    if (quoted) return std::nullopt;
    flush();
    return out;
}

// Starts from one empty path. Components without wildcards are appended to every candidate, while
// a wildcard component replaces each candidate with its matching directory entries. Directories
// that are missing drop out, and the result is sorted so Include order does not depend on
// directory order.
Result<std::vector<fs::path>> expand_include_pattern(const fs::path& pattern) {
    std::vector<fs::path> candidates{fs::path{}};
    for (const auto& component : pattern) {
        auto name = component.string();
        // The root name, the root "/" and empty components are never treated as globs, even when
        // they contain wildcard characters.
        bool is_normal = component != pattern.root_name() || !pattern.has_root_name();
        if (name == "/" || name.empty()) is_normal = false;
        if (!is_normal || !has_wildcard(name)) {
            for (auto& candidate : candidates) candidate /= component;
            continue;
        }
        if (!glob_is_valid(name)) return fail(ssh_config_read_error(pattern, "invalid Include glob"));
        std::vector<fs::path> next;
        for (const auto& candidate : candidates) {
            std::error_code ec;
            fs::directory_iterator it(candidate, ec);
            if (ec) {
                if (is_absent(ec)) continue;
                return fail(ssh_config_read_error(candidate, ec.message()));
            }
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                auto entry_name = it->path().filename().string();
                // FNM_PERIOD means a leading dot in an entry name matches only an explicit dot in
                // the pattern, so "*" skips hidden files.
                if (fnmatch(name.c_str(), entry_name.c_str(), FNM_PERIOD) == 0) {
                    next.push_back(candidate / it->path().filename());
                    // The limit counts matches across all candidates for one component.
                    if (next.size() > kSshConfigMaxGlobMatches)
                        return fail(ssh_config_read_error(pattern, "Include file limit exceeded"));
                }
            }
            // An error raised by increment ends the loop, so it is reported here instead of being
            // lost.
            if (ec) return fail(ssh_config_read_error(candidate, ec.message()));
        }
        candidates = std::move(next);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

// An absent file yields nothing. An already visited canonical path returns without error, which
// ends Include cycles before the depth limit is checked.
Unit parse_ssh_config_file(SshConfigScan& scan, const fs::path& path, const fs::path& base_folder, int level) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) {
        if (is_absent(ec)) return {};
        return fail(ssh_config_read_error(path, ec.message()));
    }
    if (scan.visited_files.contains(canonical)) return {};
    if (level > kSshConfigMaxIncludeLevel || scan.visited_files.size() >= kSshConfigMaxFiles)
        return fail(ssh_config_read_error(path, "Include nesting/file limit exceeded"));
    scan.visited_files.insert(canonical);

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        return fail(ssh_config_read_error(path, std::generic_category().message(err ? err : EIO)));
    }
    // Reading one byte past the limit detects an oversized file without reading the rest of it.
    std::string bytes(kSshConfigMaxFileBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return fail(ssh_config_read_error(path, std::generic_category().message(EIO)));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kSshConfigMaxFileBytes)
        return fail(ssh_config_read_error(path, "configuration exceeds 1 MiB"));
    if (find_utf8_error(bytes)) return fail(ssh_config_read_error(path, "expected UTF-8 configuration"));

    std::string_view text = bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string file_text = decode_utf8_lossy(path.string());

    std::size_t line_number = 0;
    while (true) {
        ++line_number;
        // Lines end at \n, with a \r before it dropped. The last line is handled even without a
        // newline, and an empty file is processed as one empty line.
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        auto rest = skip_leading_space(line);
        std::size_t keyword_end = 0;
        // The keyword stops at white space or '='. For example, "Host=web" gives keyword "Host",
        // and the '=' is then skipped so the argument is "web".
        while (keyword_end < rest.size() && !is_ascii_space(rest[keyword_end]) && rest[keyword_end] != '=')
            ++keyword_end;
        auto keyword = rest.substr(0, keyword_end);
        bool is_host = ascii_iequals(keyword, "host");
        bool is_include = ascii_iequals(keyword, "include");
        if (is_host || is_include) {
            auto after = skip_leading_space(rest.substr(keyword_end));
            if (after.starts_with('=')) after = skip_leading_space(after.substr(1));
            auto arguments = split_ssh_config_arguments(after);
            if (!arguments)
                return fail(ssh_config_read_error(path, "invalid quoting on line " + std::to_string(line_number)));
            if (is_host) {
                record_host_line(scan, *arguments, file_text);
            } else {
                // Arguments that cannot be resolved are skipped. Each matched file is parsed one
                // level deeper with the same base folder, and the first error aborts the whole
                // scan.
                for (const auto& argument : *arguments) {
                    auto resolved = resolve_include_argument(scan, argument, base_folder);
                    if (!resolved) continue;
                    auto files = expand_include_pattern(*resolved);
                    if (!files) return fail(files.error());
                    for (const auto& file : *files)
                        if (auto read = parse_ssh_config_file(scan, file, base_folder, level + 1); !read) return read;
                }
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace mivora

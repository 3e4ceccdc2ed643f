/*
 * Searches PATH for a program by splitting the list on ':' by hand, skipping every entry that is
 * not absolute, and keeping each joined candidate that is an executable regular file;
 * find_program_on_path takes the first hit and find_program feeds it this process's PATH.
 */
#include "platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>
#include <string>

namespace mivora::platform {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes and a dangling link fails here.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    // Effective ids, as exec checks them. (For root, access() grants X_OK when any x bit is set.)
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::filesystem::path> find_programs_on_path(std::string_view name, std::string_view path_value) {
    std::vector<std::filesystem::path> found;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return found;
    }
    std::size_t start = 0;
    // The `<=` gives one more pass after a trailing ':' so that the last, empty entry is seen and
    // skipped: for "/bin:" the entries are "/bin" and "", and an empty path_value yields one empty
    // entry and no match.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string_view entry = path_value.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry.front() != '/') continue;  // the current folder, in disguise
        std::string candidate(entry);
        // Joins without doubling the separator: "/usr/bin/" and "/usr/bin" both give
        // "/usr/bin/name".
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        if (is_executable_file(candidate)) found.emplace_back(std::move(candidate));
    }
    return found;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path_value) {
    auto all = find_programs_on_path(name, path_value);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_program_on_path(name, path ? std::string_view(path) : std::string_view());
}

}  // namespace mivora::platform

/*
 * Cleans up and checks project paths that users give. Leading and trailing Unicode white space is
 * trimmed by matching UTF-8 byte sequences. The result is made canonical with realpath when the
 * path resolves, and validation then requires an existing directory. Helpers take a display name
 * from the last path component and tell workspace windows from the two voice windows by label.
 */
#include "commands/window/project_paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace mivora {

namespace {

// Unicode white space as UTF-8: ASCII space and controls, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t white_space_prefix(std::string_view s) {
    // Returns the byte length of one white-space character at the start of s, or 0 when there is
    // none. ASCII covers space and tab through carriage return (0x09 to 0x0d); for example
    // "\xc2\xa0..." returns 2.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    unsigned char c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
        if (c == 0xe2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf)) return 3;
        if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
        if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
    }
    return 0;
}

std::size_t white_space_suffix(std::string_view s) {
    // Tries the last 1, 2, then 3 bytes, and counts a try only when the prefix match covers
    // exactly those bytes. For a trailing U+3000 (e3 80 80), the 1-byte and 2-byte tries start at
    // 0x80 and fail; the 3-byte try returns 3.
    for (std::size_t len : {1u, 2u, 3u}) {
        if (s.size() < len) break;
        if (white_space_prefix(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

Result<std::string> normalize_project_path(std::string_view path) {
    std::string trimmed(trim_unicode(path));
    // An input made only of white space is rejected, just like an empty one.
    if (trimmed.empty()) return fail("项目路径不能为空");
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(trimmed.c_str(), nullptr), &std::free);
    // When realpath fails, for example for a path that does not exist, the trimmed text is
    // returned unchanged rather than an error; validate_project_directory catches such paths.
    if (!canonical) return trimmed;
    return std::string(canonical.get());
}

Result<std::string> validate_project_directory(std::string_view path) {
    auto normalized = normalize_project_path(path);
    if (!normalized) return normalized;
    struct stat st{};
    // stat follows symlinks, so a link to a directory is accepted.
    if (::stat(normalized->c_str(), &st) != 0) return fail("项目目录不存在: " + *normalized);
    if (!S_ISDIR(st.st_mode)) return fail("项目路径不是目录: " + *normalized);
    return normalized;
}

std::string project_name_from_path(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    auto cut = rest.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // When nothing is left, for example for "/", the original input is returned as the name.
    if (last.empty()) return std::string(path);
    return std::string(last);
}

bool is_workspace_window_label(std::string_view label) {
    return label != "voice-overlay" && label != "voice-worker";
}

}  // namespace mivora

/*
 * Brings project paths to their canonical form and checks that they name existing folders. It also
 * derives a display name from a path and tells workspace windows from the two voice windows by
 * label. validate_project_directory builds on normalize_project_path. canonicalize_simplified does
 * the same realpath step without trimming or an error.
 */
#include "core/project_paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/utf8_text.hpp"

namespace mivora {

Result<std::string> normalize_project_path(std::string_view path) {
    std::string trimmed(trim_unicode_space(path));
    if (trimmed.empty()) return fail("项目路径不能为空");
    // With a null buffer realpath allocates its result, which the unique_ptr releases with free. A
    // path that does not resolve keeps its trimmed text, possibly relative.
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(trimmed.c_str(), nullptr), &std::free);
    if (!canonical) return trimmed;
    return std::string(canonical.get());
}

Result<std::string> validate_project_directory(std::string_view path) {
    auto normalized = normalize_project_path(path);
    if (!normalized) return normalized;
    struct stat st{};
    // stat follows links, so a link to a folder passes.
    if (::stat(normalized->c_str(), &st) != 0) return fail("项目目录不存在: " + *normalized);
    if (!S_ISDIR(st.st_mode)) return fail("项目路径不是目录: " + *normalized);
    return normalized;
}

std::string project_name_from_path(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    auto cut = rest.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (last.empty()) return std::string(path);
    return std::string(last);
}

std::filesystem::path canonicalize_simplified(const std::filesystem::path& path) {
    if (path.empty()) return path;
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
    if (!canonical) return path;
    return std::filesystem::path(canonical.get());
}

bool is_workspace_window_label(std::string_view label) {
    // Every label except these two is a workspace window.
    return label != "voice-overlay" && label != "voice-worker";
}

}  // namespace mivora

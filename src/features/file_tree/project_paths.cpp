/*
 * Turns projectPath and request paths into canonical paths and checks them against the project
 * root. project_root and both resolvers canonicalize with canonicalize_simplified; containment is
 * then a prefix test on the lexically normalized component lists, and relative_inside_text uses
 * the same prefix walk to build a slash-joined relative path. The remaining functions give display
 * forms, a check that reads at most one real folder entry, and the folders-first comparison of
 * tree entries.
 */
#include "features/file_tree/project_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/session_titles/unicode_properties.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

// stat follows symlinks, so a root that is a link to a missing target counts as absent.
bool exists_following(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The path's non-empty components ("" from repeated or trailing separators dropped).
std::vector<std::string> components(const fs::path& p) {
    // For "/work/app/" iteration yields "/", "work", "app" and "", so the empty element is dropped
    // and "/work/app/" and "/work/app" give the same list; the leading "/" element stays.
    std::vector<std::string> out;
    for (const auto& part : p) {
        auto s = part.native();
        if (s.empty()) continue;
        out.push_back(std::move(s));
    }
    return out;
}

fs::path canonical_candidate(std::string_view text) {
    fs::path given{std::string(text)};
    auto canonical = canonicalize_simplified(given);
    return canonical;
}

}  // namespace

Result<fs::path> project_root(std::string_view project_path) {
    if (project_path.empty()) return fail(std::string(kProjectMissing));
    auto root = canonicalize_simplified(fs::path(std::string(project_path)));
    if (!exists_following(root)) return fail(std::string(kProjectMissing));
    return root;
}

// Example: root /work/app and candidate /work/app/../ap/x, which normalizes to /work/ap/x; the
// lists differ at index 2 ("ap" against "app"), so the result is false.
bool is_inside_project(const fs::path& root, const fs::path& candidate) {
    auto r = components(root.lexically_normal());
    auto c = components(candidate.lexically_normal());
    // A relative path and an absolute path never count as one inside the other, even when they
    // name the same place.
    if (root.is_absolute() != candidate.is_absolute()) return false;
    if (c.size() < r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != c[i]) return false;
    return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && components(a.lexically_normal()) == components(b.lexically_normal());
}

// Example: root /work/app and path /work/app/src/main.cpp give "src/main.cpp"; the root itself
// gives "", and a path outside gives nullopt.
std::optional<std::string> relative_inside_text(const fs::path& root, const fs::path& path) {
    auto r = components(root.lexically_normal());
    auto c = components(path.lexically_normal());
    if (c.size() < r.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != c[i]) return std::nullopt;
    std::string rel;
    for (std::size_t i = r.size(); i < c.size(); ++i) {
        if (!rel.empty()) rel.push_back('/');
        rel += c[i];
    }
    return rel;
}

Result<fs::path> resolve_project_path(const fs::path& root, std::optional<std::string_view> path) {
    fs::path candidate = root;
    if (path) {
        auto trimmed = trim_unicode_space(*path);
        // A blank or white-space-only path leaves candidate as the root itself, which always
        // passes the check below.
        if (!trimmed.empty()) candidate = canonical_candidate(trimmed);
    }
    if (!is_inside_project(root, candidate)) return fail(std::string(kOutsideProject));
    return candidate.lexically_normal();
}

Result<fs::path> resolve_project_file(const fs::path& root, std::string_view path) {
    auto trimmed = trim_unicode_space(path);
    // Unlike resolve_project_path, a blank path is refused here instead of meaning the root.
    if (trimmed.empty()) return fail(std::string(kOutsideProject));
    auto candidate = canonical_candidate(trimmed);
    if (!is_inside_project(root, candidate)) return fail(std::string(kOutsideProject));
    if (same_path(root, candidate)) return fail(std::string(kProjectRootRefused));
    return candidate.lexically_normal();
}

std::string display_form(const fs::path& path) { return display_path(path); }

std::string display_file_name(const fs::path& path) {
    auto name = path.filename();
    if (name.empty()) return display_path(path);
    return display_path(name);
}

bool directory_has_children(const fs::path& folder) {
    // The unique_ptr closes the folder on every return; a folder that cannot be opened counts as
    // having no children.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return false;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        // The end of the folder and a read error both stop here and give false.
        if (!entry) return false;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        return true;
    }
}

std::string unicode_lower(std::string_view text) { return unicode::to_lower(text); }

// Example: a folder "b" sorts before a file "A"; for "Readme" and "readme" the lower-cased names
// are equal, so exact bytes decide and "Readme" ("R" is 0x52, "r" is 0x72) comes first.
bool tree_entry_less(bool a_is_folder, std::string_view a_name, bool b_is_folder, std::string_view b_name) {
    if (a_is_folder != b_is_folder) return a_is_folder;
    auto la = unicode_lower(a_name), lb = unicode_lower(b_name);
    if (la != lb) return la < lb;  // std::string compares as unsigned bytes via char_traits<char>
    return a_name < b_name;
}

// Asking in both directions gives a three-way result; 0 only for the same kind and byte-identical
// names.
int compare_tree_entries(const FileTreeEntry& a, const FileTreeEntry& b) {
    bool af = a.kind == FileTreeEntryKind::Directory, bf = b.kind == FileTreeEntryKind::Directory;
    if (tree_entry_less(af, a.name, bf, b.name)) return -1;
    if (tree_entry_less(bf, b.name, af, a.name)) return 1;
    return 0;
}

}  // namespace mivora

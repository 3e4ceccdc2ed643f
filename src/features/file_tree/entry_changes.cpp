/*
 * Creates files and folders, renames entries and moves them to the trash inside a project folder,
 * and resolves and validates the paths and names these commands take. Each command first resolves
 * the project root and turns the given path into a checked absolute path. It then checks existence
 * and names by path and calls the after-check hook. Only then does it reopen the parent folder
 * beneath the root and make the change through that descriptor. Path checks report failure as
 * message text, while descriptor steps report an errno passed through os_error_text.
 */
#include "features/file_tree/entry_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/file_tree/project_paths.hpp"
#include "platform/beneath.hpp"
#include "platform/process.hpp"
#include "platform/trash.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

// Follows a final link, so a dangling link reads as absent here.
bool exists_following(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

bool exists_not_following(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// The parent folder of `entry` opened beneath `root`, and the entry's name in it.
std::expected<platform::ParentAndName, int> open_parent_in_project(const fs::path& root, const fs::path& entry) {
    // An entry outside the root, or the root itself (empty relative path), yields EXDEV, which
    // each caller turns into its own failure text.
    auto rel = platform::relative_inside(root, entry);
    if (!rel || rel->empty()) return std::unexpected(EXDEV);
    auto root_fd = platform::open_root_folder(root);
    if (!root_fd) return std::unexpected(root_fd.error());
    return platform::open_parent_beneath(root_fd->get(), *rel);
}

// Shared start of both create commands: resolves the root and the parent folder, validates the
// name and refuses a taken name. It fills root_out only on success, so the caller can reopen the
// parent beneath that same root.
Result<fs::path> create_target(std::string_view project_path, std::string_view parent_path, std::string_view name,
                               fs::path& root_out) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto folder = resolve_project_directory(*root, parent_path);
    if (!folder) return fail(folder.error());
    auto target = join_validated_entry_name(*folder, name);
    if (!target) return fail(target.error());
    // Checking both with and without following means a dangling link at the name also counts as
    // taken.
    if (exists_following(*target) || exists_not_following(*target)) return fail("同名文件或文件夹已存在");
    root_out = *root;
    return target;
}

}  // namespace

Result<std::string> validate_entry_name(std::string_view name) {
    // Names are trimmed first, so "  a.txt " is accepted as "a.txt"; both separators and the
    // characters of the second set are refused in every name.
    auto trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return fail("名称不能为空");
    if (trimmed == "." || trimmed == "..") return fail("名称不能为 . 或 ..");
    if (trimmed.find_first_of("\\/") != std::string_view::npos) return fail("名称不能包含路径分隔符");
    if (trimmed.find_first_of("<>:\"|?*") != std::string_view::npos) return fail("名称包含非法字符");
    return std::string(trimmed);
}

Result<fs::path> join_validated_entry_name(const fs::path& folder, std::string_view name) {
    auto valid = validate_entry_name(name);
    if (!valid) return fail(valid.error());
    return folder / *valid;
}

Result<fs::path> resolve_project_directory(const fs::path& root, std::string_view path) {
    // The stat below follows links, so a link to a folder inside the project is accepted as that
    // folder.
    auto candidate = canonicalize_simplified(fs::path(std::string(trim_unicode_space(path))));
    if (!is_inside_project(root, candidate)) return fail(std::string(kOutsideProject));
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0) return fail("目标文件夹不存在");
    if (!S_ISDIR(st.st_mode)) return fail("目标路径不是文件夹");
    return candidate.lexically_normal();
}

Result<fs::path> resolve_mutable_project_entry(const fs::path& root, std::string_view path) {
    fs::path given{std::string(trim_unicode_space(path))};
    // Trailing separators name the same entry.
    auto text = given.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    given = fs::path(text);
    auto name = given.filename();
    if (name.empty() || name == "." || name == "..") return fail(std::string(kProjectRootRefused));
    auto parent = given.parent_path();
    // A bare name such as "a.txt" has no parent part and is refused here rather than resolved
    // against the working folder.
    if (parent.empty()) return fail("无法定位目标路径的父目录");
    std::error_code ec;
    // Only the parent is made canonical, so links along the way are resolved while a final link
    // stays the link itself.
    auto canonical_parent = fs::canonical(parent, ec);
    if (ec) return fail_with("无法解析目标父目录: ", os_error_text(ec.value()));
    auto joined = canonical_parent / name;
    if (!is_inside_project(root, joined)) return fail(std::string(kOutsideProject));
    if (same_path(root, joined)) return fail(std::string(kProjectRootRefused));
    return joined;
}

Result<std::string> create_project_file(std::string_view project_path, std::string_view parent_path, std::string_view name) {
    fs::path root;
    auto target = create_target(project_path, parent_path, name, root);
    if (!target) return fail(target.error());
    platform::run_after_check_hook();
    auto parent = open_parent_in_project(root, *target);
    if (!parent) return fail_with("新建文件失败: ", os_error_text(parent.error()));
    // O_EXCL fails the create if something appeared at the name after the check, and O_NOFOLLOW
    // keeps a link there from being followed. The descriptor is closed when fd leaves scope, and
    // 0666 is still narrowed by the umask.
    UniqueFd fd(::openat(parent->parent.get(), parent->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail_with("新建文件失败: ", os_error_text(errno));
    return display_form(*target);
}

Result<std::string> create_project_directory(std::string_view project_path, std::string_view parent_path,
                                             std::string_view name) {
    fs::path root;
    auto target = create_target(project_path, parent_path, name, root);
    if (!target) return fail(target.error());
    platform::run_after_check_hook();
    auto parent = open_parent_in_project(root, *target);
    if (!parent) return fail_with("新建文件夹失败: ", os_error_text(parent.error()));
    // mkdirat fails with EEXIST if the name was taken after the check, so the earlier existence
    // test cannot be raced.
    if (::mkdirat(parent->parent.get(), parent->name.c_str(), 0777) != 0)
        return fail_with("新建文件夹失败: ", os_error_text(errno));
    return display_form(*target);
}

Result<std::string> rename_project_entry(std::string_view project_path, std::string_view path, std::string_view new_name) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto entry = resolve_mutable_project_entry(*root, path);
    if (!entry) return fail(entry.error());
    if (!exists_not_following(*entry)) return fail("目标路径不存在");
    auto parent_path = entry->parent_path();
    if (parent_path.empty()) return fail("无法定位目标路径的父目录");
    auto target = join_validated_entry_name(parent_path, new_name);
    if (!target) return fail(target.error());
    // Renaming to the same name after trimming changes nothing and returns the entry as it is.
    if (target->native() == entry->native()) return display_form(*entry);
    if (exists_not_following(*target)) return fail("同名文件或文件夹已存在");
    platform::run_after_check_hook();
    auto parent = open_parent_in_project(*root, *entry);
    if (!parent) return fail_with("重命名失败: ", os_error_text(parent.error()));
    // Both ends use the same parent descriptor, so only the name changes; a name taken since the
    // check makes the rename fail instead of replacing it.
    int err = platform::rename_no_replace(parent->parent.get(), parent->name, parent->parent.get(),
                                          target->filename().native());
    if (err != 0) return fail_with("重命名失败: ", os_error_text(err));
    return display_form(*target);
}

Unit delete_project_entry(std::string_view project_path, std::string_view path) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto entry = resolve_mutable_project_entry(*root, path);
    if (!entry) return fail(entry.error());
    if (!exists_not_following(*entry)) return fail("目标路径不存在");
    platform::run_after_check_hook();
    // The parent is checked beneath the root again, so a link swapped in for a folder on the way
    // cannot make the trash take something outside the project.
    auto parent = open_parent_in_project(*root, *entry);
    if (!parent) return fail_with("移动到回收站失败: ", os_error_text(parent.error()));
    // The trash call works by path; the descriptor opened above serves only as the beneath check.
    auto trashed = platform::move_to_trash(*entry);
    if (!trashed) return fail_with("移动到回收站失败: ", trashed.error());
    return {};
}

}  // namespace mivora

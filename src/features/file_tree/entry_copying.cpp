/*
 * Copies entries into a project folder, from the project or from outside, and moves entries within
 * the project. The public commands resolve the root, destination and sources. Then
 * copy_entries_into_directory, or the move loop, checks every source, calls the after-check hook
 * and opens the destination beneath the root. Each target is created through that descriptor.
 * Files are copied with copy_file_range or sendfile, folders are rebuilt recursively by
 * copy_tree_into, and a link met at the top or inside a folder stops the copy with kLinkRefused.
 */
#include "features/file_tree/entry_copying.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/file_tree/entry_changes.hpp"
#include "features/file_tree/project_paths.hpp"
#include "platform/beneath.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

constexpr std::string_view kLinkRefused = "暂不支持复制符号链接或目录链接，请复制其原始文件或目录";

bool exists_not_following(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder_following(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat is used so that a link source is refused rather than copied through.
Unit check_copy_source(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_with("读取复制源失败: ", os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(std::string(kLinkRefused));
    return {};
}

// Copies the bytes of one open regular file into a new file `name` of `dst_dir`.
Unit copy_file_into(int src_fd, const struct stat& src_st, int dst_dir, const std::string& name) {
    // Fifos, sockets and devices reach here from copy_tree_into and are refused before any target
    // is created.
    if (!S_ISREG(src_st.st_mode)) return fail("复制文件失败: not a regular file");
    // The file is created owner-only (0600) and gets the source's mode only after all its bytes
    // are in.
    UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail_with("复制文件失败: ", os_error_text(errno));
    // On failure the partial target is closed and unlinked, so no half-copied file stays under the
    // name.
    auto failed = [&](int err) {
        out.reset();
        (void)::unlinkat(dst_dir, name.c_str(), 0);
        return fail_with("复制文件失败: ", os_error_text(err));
    };
    off_t offset = 0;
    while (true) {
        // Copies up to 1 << 30 bytes per call and advances offset itself; a zero return means end
        // of file and ends the loop.
        ssize_t n = ::copy_file_range(src_fd, &offset, out.get(), nullptr, 1 << 30, 0);
        // These errors mean copy_file_range cannot serve this pair, for example across
        // filesystems. sendfile then goes on from the same offset, and the next round tries
        // copy_file_range again.
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            n = ::sendfile(out.get(), src_fd, &offset, 1 << 30);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
    }
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits. A failing chmod removes the copy, while failing to copy the times is ignored.
    if (::fchmod(out.get(), src_st.st_mode & 07777) != 0) return failed(errno);
    struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    (void)::futimens(out.get(), times);
    return {};
}

// Copies the folder open as `src_fd` into a new folder `name` of `dst_dir`, entry by entry.
Unit copy_tree_into(int src_fd, const struct stat& src_st, int dst_dir, const std::string& name) {
    // The new folder starts at 0700 so the owner can fill it even when the source folder is
    // read-only; its real mode is set only after all children are in.
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0) return fail_with("创建目录失败: ", os_error_text(errno));
    UniqueFd target(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return fail_with("创建目录失败: ", os_error_text(errno));
    // Reopening "." gives the DIR stream its own descriptor, since fdopendir takes ownership of
    // it. src_fd stays free for fstatat and openat by child name.
    UniqueFd listing_fd(::openat(src_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd) return fail_with("读取目录失败: ", os_error_text(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd.release()), &::closedir);
    if (!dir) return fail_with("读取目录失败: ", os_error_text(errno));
    while (true) {
        errno = 0;
        dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) return fail_with("读取目录项失败: ", os_error_text(errno));
            break;
        }
        std::string child(d->d_name);
        if (child == "." || child == "..") continue;
        struct stat st{};
        if (::fstatat(src_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_with("读取复制源失败: ", os_error_text(errno));
        // A link anywhere inside the tree stops the whole copy, not just that child.
        if (S_ISLNK(st.st_mode)) return fail(std::string(kLinkRefused));
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(src_fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return fail_with("读取目录失败: ", os_error_text(errno));
            // Recursion depth follows folder depth, and each level holds its own descriptors while
            // its children are copied.
            if (auto r = copy_tree_into(sub.get(), st, target.get(), child); !r) return r;
        } else {
            // O_NONBLOCK keeps the open of a fifo from waiting for a writer; copy_file_into then
            // refuses it as not regular.
            UniqueFd in(::openat(src_fd, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in) return fail_with("复制文件失败: ", os_error_text(errno));
            if (auto r = copy_file_into(in.get(), st, target.get(), child); !r) return r;
        }
    }
    (void)::fchmod(target.get(), src_st.st_mode & 07777);
    return {};
}

// Opens the destination folder beneath the project root.
Result<UniqueFd> open_destination(const fs::path& root, const fs::path& destination) {
    // A destination outside the root is refused before anything is opened.
    auto rel = platform::relative_inside(root, destination);
    if (!rel) return fail(std::string(kOutsideProject));
    auto root_fd = platform::open_root_folder(root);
    if (!root_fd) return fail_with("创建目录失败: ", os_error_text(root_fd.error()));
    auto fd = platform::open_beneath(root_fd->get(), *rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail_with("创建目录失败: ", os_error_text(fd.error()));
    return std::move(*fd);
}

// Opens a source for copying: an entry of the project beneath the project folder (so a folder on
// its way swapped for a link cannot make the copy read from outside), any other source by its path.
// The entry itself is never followed.
UniqueFd open_source(int root_fd, const fs::path& root, const fs::path& source, int flags) {
    // A negative root_fd selects the external mode. Failures return an empty UniqueFd with errno
    // set, which the caller reads for its message.
    if (root_fd >= 0) {
        auto rel = platform::relative_inside(root, source);
        // The root itself (empty relative path) cannot be a source and is reported as EXDEV.
        if (!rel || rel->empty()) {
            errno = EXDEV;
            return UniqueFd();
        }
        auto fd = platform::open_beneath(root_fd, *rel, flags | O_NOFOLLOW);
        if (!fd) {
            errno = fd.error();
            return UniqueFd();
        }
        return std::move(*fd);
    }
    return UniqueFd(::open(source.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>> copy_entries_into_directory(const fs::path& root, const std::vector<fs::path>& sources,
                                                             const fs::path& destination,
                                                             const std::optional<std::string>& new_name,
                                                             bool sources_in_project) {
    std::optional<std::string> name_given;
    // A new name applies only when exactly one source is given; with several sources it is ignored
    // and each source gets its own name.
    if (sources.size() == 1 && new_name) {
        auto valid = validate_entry_name(*new_name);
        if (!valid) return fail(valid.error());
        name_given = *valid;
    }
    platform::run_after_check_hook();
    auto dst = open_destination(root, destination);
    if (!dst) return fail(dst.error());
    UniqueFd root_fd;
    if (sources_in_project) {
        auto opened = platform::open_root_folder(root);
        if (!opened) return fail_with("读取复制源失败: ", os_error_text(opened.error()));
        root_fd = std::move(*opened);
    }
    std::vector<std::string> created;
    for (const auto& source : sources) {
        struct stat st{};
        // A source that cannot be lstat'ed is skipped without error and is missing from the
        // returned list.
        if (::lstat(source.c_str(), &st) != 0) continue;
        if (auto ok = check_copy_source(source); !ok) return fail(ok.error());
        auto canonical = canonicalize_simplified(source);
        bool folder = is_folder_following(canonical);
        // Refuses copying a folder into itself or below it: with source /p/src, the destination
        // /p/src/lib lies inside it.
        if (folder && is_inside_project(canonical, destination)) return fail("不能复制文件夹到其自身或子目录");
        auto source_name = source.filename();
        if (source_name.empty()) continue;
        fs::path target;
        if (name_given) {
            target = destination / *name_given;
            if (exists_not_following(target)) return fail("A file or folder with the same name already exists");
        } else {
            // The target is chosen by path just before copying; O_EXCL and mkdirat still refuse
            // the name if it is taken in between.
            auto unique = unique_entry_name(destination, source_name.native(), source);
            if (!unique) return fail(unique.error());
            target = *unique;
        }
        const std::string target_name = target.filename().native();
        if (folder) {
            UniqueFd in = open_source(root_fd.get(), root, source, O_RDONLY | O_DIRECTORY);
            if (!in) return fail_with("读取目录失败: ", os_error_text(errno));
            // st comes from the lstat of the source path, so the copy takes that entry's mode and
            // times.
            if (auto r = copy_tree_into(in.get(), st, dst->get(), target_name); !r) return fail(r.error());
        } else {
            UniqueFd in = open_source(root_fd.get(), root, source, O_RDONLY | O_NONBLOCK);
            if (!in) return fail_with("复制文件失败: ", os_error_text(errno));
            if (auto r = copy_file_into(in.get(), st, dst->get(), target_name); !r) return fail(r.error());
        }
        // Names are returned in the order the sources were given.
        created.push_back(display_form(target));
    }
    return created;
}

}  // namespace

Result<fs::path> unique_entry_name(const fs::path& folder, const std::string& name, const fs::path& source) {
    auto first = folder / name;
    if (!exists_not_following(first)) return first;
    std::string stem = name, ext;
    // Whether the source is a folder is checked following links.
    if (!is_folder_following(source)) {
        auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0) {
            stem = name.substr(0, dot);
            ext = name.substr(dot);
        }
    }
    // After 999 taken candidates the search gives up with a failure.
    for (int n = 1; n <= 999; ++n) {
        auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!exists_not_following(candidate)) return candidate;
    }
    return fail("无法生成唯一文件名");
}

Result<std::vector<std::string>> copy_project_entries(std::string_view project_path,
                                                      const std::vector<std::string>& source_paths,
                                                      std::string_view destination_directory) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto destination = resolve_project_directory(*root, destination_directory);
    if (!destination) return fail(destination.error());
    std::vector<fs::path> sources;
    // Project sources go through resolve_mutable_project_entry, so the project folder itself and
    // paths outside it are refused before copying; the sources are later opened beneath the root.
    for (const auto& s : source_paths) {
        auto entry = resolve_mutable_project_entry(*root, s);
        if (!entry) return fail(entry.error());
        sources.push_back(*entry);
    }
    return copy_entries_into_directory(*root, sources, *destination, std::nullopt, true);
}

Result<std::vector<std::string>> copy_external_entry(std::string_view project_path,
                                                     const std::vector<std::string>& source_paths,
                                                     std::string_view destination_directory,
                                                     const std::optional<std::string>& new_name) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    // These are the same checks as resolve_project_directory, done inline. The sources are only
    // trimmed and are read by their own paths.
    auto destination = canonicalize_simplified(fs::path(std::string(trim_unicode_space(destination_directory))));
    if (!is_inside_project(*root, destination)) return fail(std::string(kOutsideProject));
    struct stat st{};
    if (::stat(destination.c_str(), &st) != 0) return fail("Destination directory does not exist");
    if (!S_ISDIR(st.st_mode)) return fail("Destination path is not a directory");
    std::vector<fs::path> sources;
    for (const auto& s : source_paths) sources.emplace_back(std::string(trim_unicode_space(s)));
    return copy_entries_into_directory(*root, sources, destination.lexically_normal(), new_name, false);
}

Result<std::vector<std::string>> move_project_entries(std::string_view project_path,
                                                      const std::vector<std::string>& source_paths,
                                                      std::string_view destination_directory) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto destination = resolve_project_directory(*root, destination_directory);
    if (!destination) return fail(destination.error());
    std::vector<fs::path> entries;
    for (const auto& s : source_paths) {
        auto entry = resolve_mutable_project_entry(*root, s);
        if (!entry) return fail(entry.error());
        // Duplicates by same_path are dropped, keeping the first occurrence.
        if (std::none_of(entries.begin(), entries.end(), [&](const fs::path& e) { return same_path(e, *entry); }))
            entries.push_back(*entry);
    }
    std::vector<fs::path> outer;
    // An entry inside another selected entry is dropped, since moving the outer one carries it
    // along: selecting /p/a and /p/a/b moves only /p/a.
    for (const auto& e : entries) {
        bool nested = std::any_of(entries.begin(), entries.end(),
                                  [&](const fs::path& other) { return !same_path(other, e) && is_inside_project(other, e); });
        if (!nested) outer.push_back(e);
    }
    // Every entry is checked before any is moved, so a refused entry stops the command with
    // nothing moved yet.
    for (const auto& e : outer) {
        if (!exists_not_following(e)) return fail("要移动的项目不存在: " + display_form(e));
        // An entry whose parent already is the destination is refused rather than renamed to a
        // numbered name.
        if (same_path(e.parent_path(), *destination)) return fail("不能移动到当前文件夹");
        if (is_folder_following(e) && is_inside_project(canonicalize_simplified(e), *destination))
            return fail("不能移动文件夹到其自身或子目录");
    }
    platform::run_after_check_hook();
    auto dst = open_destination(*root, *destination);
    if (!dst) return fail(dst.error());
    auto root_fd = platform::open_root_folder(*root);
    if (!root_fd) return fail_with("移动项目失败: ", os_error_text(root_fd.error()));
    std::vector<std::string> moved;
    for (const auto& e : outer) {
        auto name = e.filename().native();
        if (name.empty()) return fail("无法确定要移动项目的名称");
        // A name taken in the destination gets the next "stem (n)" name, as for copies.
        auto target = unique_entry_name(*destination, name, e);
        if (!target) return fail(target.error());
        auto rel = platform::relative_inside(*root, e);
        if (!rel || rel->empty()) return fail(std::string(kOutsideProject));
        auto parent = platform::open_parent_beneath(root_fd->get(), *rel);
        if (!parent) return fail_with("移动项目失败: ", os_error_text(parent.error()));
        // Renames from the entry's own parent descriptor into the destination descriptor; a name
        // taken since the check makes the rename fail rather than overwrite.
        int err = platform::rename_no_replace(parent->parent.get(), parent->name, dst->get(), target->filename().native());
        if (err != 0) return fail_with("移动项目失败: ", os_error_text(err));
        moved.push_back(display_form(*target));
    }
    return moved;
}

}  // namespace mivora

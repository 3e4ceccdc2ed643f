#pragma once
// The path rules of the project file tree: how `projectPath` becomes the root every check compares
// with, the inside-the-project test, the resolvers of the commands that read one file or list one
// folder, the tree order and the record of one tree entry.
//
// Paths are POSIX and compared exactly, component by component and byte for byte: /work/app is not
// inside /work/ap, /work/App/x is not inside /work/app. Names are kept as bytes; the display form
// sent to the interface is their UTF-8 with every invalid sequence replaced by U+FFFD (such a name
// cannot be sent back and opened).
//
// Every function here is pure or reads the disk only; none writes. They run on blocking workers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

enum class FileTreeEntryKind { Directory, File };

struct FileTreeEntry {
    std::string name;
    std::string path;
    FileTreeEntryKind kind = FileTreeEntryKind::File;
    bool has_children = false;
    bool ignored = false;
};

struct FileTreeListing {
    std::string root_path;
    std::string directory_path;
    std::vector<FileTreeEntry> entries;
};

inline constexpr std::string_view kProjectMissing = "项目目录不存在";
inline constexpr std::string_view kOutsideProject = "不允许访问项目目录之外的路径";
inline constexpr std::string_view kProjectRootRefused = "不允许修改项目根目录";

// The project root rule: `project_path` (untrimmed) canonicalized; it must exist.
Result<std::filesystem::path> project_root(std::string_view project_path);

// Component-wise prefix test; equal counts as inside. A candidate is normalized lexically first
// ("." dropped, ".." removing the component before it), so a path that does not exist cannot climb
// out through "..".
bool is_inside_project(const std::filesystem::path& root, const std::filesystem::path& candidate);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` relative to `root` as "a/b/c" (its bytes unchanged), when it lies inside; "" for the root.
std::optional<std::string> relative_inside_text(const std::filesystem::path& root, const std::filesystem::path& path);

// Blank (absent, empty, white space only) means the root; otherwise the trimmed path canonicalized,
// which must lie inside the root.
Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root, std::optional<std::string_view> path);

// The trimmed path canonicalized; inside the project and not the root itself.
Result<std::filesystem::path> resolve_project_file(const std::filesystem::path& root, std::string_view path);

// The display form of a path, and of a file name (the whole path when it has none).
std::string display_form(const std::filesystem::path& path);
std::string display_file_name(const std::filesystem::path& path);

// The folder can be opened and its first entry read.
bool directory_has_children(const std::filesystem::path& folder);

// Full Unicode lower-casing (with the final-sigma rule) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// Tree order: folders first, then the lower-cased names as UTF-8 bytes, then the exact names.
bool tree_entry_less(bool a_is_folder, std::string_view a_name, bool b_is_folder, std::string_view b_name);
int compare_tree_entries(const FileTreeEntry& a, const FileTreeEntry& b);

// Runs `fn` on the blocking pool; a job that fails gives "{command}后台任务失败: {cause}".
template <class T, class Fn>
Result<T> run_file_job(std::string_view command, Fn&& fn);

}  // namespace mivora

#include "core/task_runtime.hpp"

template <class T, class Fn>
mivora::Result<T> mivora::run_file_job(std::string_view command, Fn&& fn) {
    return TaskRuntime::shared().run_blocking<T>(command, std::function<Result<T>()>(std::forward<Fn>(fn)));
}

template <>
struct mivora::JsonCodec<mivora::FileTreeEntryKind> {
    static Result<FileTreeEntryKind> read(const json& v) {
        if (v == "directory") return FileTreeEntryKind::Directory;
        if (v == "file") return FileTreeEntryKind::File;
        return fail("unknown variant, expected `directory` or `file`");
    }
    static json write(FileTreeEntryKind k) { return k == FileTreeEntryKind::Directory ? "directory" : "file"; }
};

template <>
struct mivora::JsonRecord<mivora::FileTreeEntry> {
    static constexpr std::string_view name = "FileTreeEntry";
    static constexpr auto fields = std::make_tuple(
        field("name", &FileTreeEntry::name), field("path", &FileTreeEntry::path), field("kind", &FileTreeEntry::kind),
        field("hasChildren", &FileTreeEntry::has_children), field("ignored", &FileTreeEntry::ignored));
};

template <>
struct mivora::JsonRecord<mivora::FileTreeListing> {
    static constexpr std::string_view name = "FileTreeListing";
    static constexpr auto fields =
        std::make_tuple(field("rootPath", &FileTreeListing::root_path),
                        field("directoryPath", &FileTreeListing::directory_path), field("entries", &FileTreeListing::entries));
};

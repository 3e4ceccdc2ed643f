/*
 * Lists one folder of a project for the file tree, marking each entry as a file or folder, whether
 * it has children, and whether git ignores it. The target is resolved inside the project root and
 * must be a folder, then entries are read with readdir and sorted with compare_tree_entries.
 * libgit2 is initialized once per process; a repository is opened for each listing and freed by
 * Repository's destructor. When no repository is found, every entry is marked not ignored.
 */
#include "features/file_tree/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

// call_once keeps initialization to a single call even when listings run on several threads;
// libgit2 is never shut down here.
void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// The repository that holds the project, with the global configuration file GIT_CONFIG_GLOBAL
// names taking the place of ~/.gitconfig (as git itself reads it).
struct Repository {
    git_repository* repo = nullptr;
    fs::path workdir;
    ~Repository() {
        if (repo) git_repository_free(repo);
    }
};

std::unique_ptr<Repository> open_repository(const fs::path& root) {
    init_libgit2();
    auto r = std::make_unique<Repository>();
    // Searches upward from the root for the repository, crossing filesystem boundaries. A failure
    // to open, or a bare repository with no workdir, yields no repository and therefore no ignore
    // marks.
    if (git_repository_open_ext(&r->repo, root.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0) return nullptr;
    const char* workdir = git_repository_workdir(r->repo);
    if (!workdir) return nullptr;
    r->workdir = fs::path(workdir).lexically_normal();
    // A non-empty GIT_CONFIG_GLOBAL is added at the global level, replacing any file already at
    // that level; errors leave the configuration as it was.
    if (const char* global = ::getenv("GIT_CONFIG_GLOBAL"); global && *global) {
        git_config* config = nullptr;
        if (git_repository_config(&config, r->repo) == 0) {
            (void)git_config_add_file_ondisk(config, global, GIT_CONFIG_LEVEL_GLOBAL, r->repo, 1);
            git_config_free(config);
        }
    }
    return r;
}

bool ignored_by(const Repository& repo, const fs::path& entry, bool is_folder) {
    auto rel = relative_inside_text(repo.workdir, entry);
    // Paths outside the work tree, and the work tree itself, are never ignored.
    if (!rel || rel->empty()) return false;
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo.repo, rel->c_str()) != 0) ignored = 0;
    // Patterns like "build/" match only folders, so a folder is checked again with a trailing
    // slash: "build" is retried as "build/".
    if (ignored == 0 && is_folder) {
        std::string folder = *rel;
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        folder.push_back('/');
        if (git_ignore_path_is_ignored(&ignored, repo.repo, folder.c_str()) != 0) ignored = 0;
    }
    return ignored != 0;
}

}  // namespace

Result<FileTreeListing> list_project_directory(std::string_view project_path, std::optional<std::string_view> directory_path) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto target = resolve_project_path(*root, directory_path);
    if (!target) return fail(target.error());
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("目标路径不是文件夹");

    // A null repository is expected, not an error; the listing still proceeds.
    auto repo = open_repository(*root);

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(target->c_str()), &::closedir);
    if (!dir) return fail_with("读取目录失败: ", platform::os_error_text(errno));
    FileTreeListing listing;
    listing.root_path = display_form(*root);
    listing.directory_path = display_form(*target);
    struct Raw {
        FileTreeEntry entry;
        fs::path path;
    };
    while (true) {
        // errno is reset so a null from readdir can tell the end of the folder from a read error.
        errno = 0;
        dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) return fail_with("读取目录项失败: ", platform::os_error_text(errno));
            break;
        }
        std::string_view raw_name(d->d_name);
        if (raw_name == "." || raw_name == "..") continue;
        bool is_folder = false;
        if (d->d_type == DT_DIR) {
            is_folder = true;
        } else if (d->d_type == DT_UNKNOWN) {
            struct stat est{};
            if (::fstatat(::dirfd(dir.get()), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) is_folder = S_ISDIR(est.st_mode);
        }
        // Only a .git folder is hidden; a .git file, as in a worktree, is still listed.
        if (is_folder && raw_name == ".git") continue;
        FileTreeEntry entry;
        fs::path path = *target / std::string(raw_name);
        entry.name = display_form(fs::path(std::string(raw_name)));
        entry.path = display_form(path);
        entry.kind = is_folder ? FileTreeEntryKind::Directory : FileTreeEntryKind::File;
        entry.has_children = is_folder && directory_has_children(path);
        entry.ignored = repo && ignored_by(*repo, path, is_folder);
        listing.entries.push_back(std::move(entry));
    }
    // stable_sort keeps readdir order among entries that compare_tree_entries ranks equal.
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const FileTreeEntry& a, const FileTreeEntry& b) { return compare_tree_entries(a, b) < 0; });
    return listing;
}

}  // namespace mivora

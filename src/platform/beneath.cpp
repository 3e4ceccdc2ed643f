/*
 * Opens paths beneath a folder descriptor through openat2 with RESOLVE_BENEATH and
 * RESOLVE_NO_SYMLINKS, and switches for good to a component-by-component walk once the kernel
 * answers ENOSYS. open_parent_beneath builds on open_beneath to yield a parent folder and a bare
 * name for the *at calls, relative_inside compares paths lexically, and the test hook is guarded
 * by its own mutex.
 */
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace mivora::platform {
namespace {

// Set on the first ENOSYS and never cleared, so later calls skip openat2.
std::atomic<bool> g_openat2_missing{false};

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& hook() {
    static std::function<void()> h;
    return h;
}

int raw_openat2(int dirfd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode without O_CREAT or O_TMPFILE, so mode is passed only then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// The walk used without openat2: every component but the last opened O_PATH | O_NOFOLLOW and
// checked to be a folder; ".." and absolute paths refused.
FdResult walk_open(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode) {
    if (relative.is_absolute()) return std::unexpected(EXDEV);
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        auto s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") return std::unexpected(EXDEV);
        parts.push_back(std::move(s));
    }
    // A duplicate, so replacing `current` during the walk never closes the caller's root_fd.
    UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(errno);
    if (parts.empty()) {
        UniqueFd self(::openat(current.get(), ".", flags | O_CLOEXEC, mode));
        if (!self) return std::unexpected(errno);
        return self;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!next) {
            int err = errno;
            struct stat st{};
            // A link in the middle is reported as ELOOP, as openat2 does under
            // RESOLVE_NO_SYMLINKS, rather than ENOTDIR.
            if (err == ENOTDIR && ::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            return std::unexpected(err);
        }
        current = std::move(next);
    }
    UniqueFd last(::openat(current.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!last) return std::unexpected(errno);
    // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so fstat turns that
    // case into ELOOP.
    if (flags & O_PATH) {
        struct stat st{};
        if (::fstat(last.get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    }
    return last;
}

}  // namespace

FdResult open_root_folder(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

FdResult open_beneath(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode) {
    std::string rel = relative.string();
    if (rel.empty()) rel = ".";
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        int fd = raw_openat2(root_fd, rel.c_str(), flags, mode);
        if (fd >= 0) return UniqueFd(fd);
        // Only ENOSYS, meaning the syscall is absent, hands this call and every later one to the
        // walk.
        if (errno != ENOSYS) return std::unexpected(errno);
        g_openat2_missing.store(true);
    }
    return walk_open(root_fd, relative, flags, mode);
}

std::expected<ParentAndName, int> open_parent_beneath(int root_fd, const std::filesystem::path& relative) {
    auto name = relative.filename().string();
    // For "a/b" the parent is "a" and the name "b"; for "b" the empty parent path opens the root
    // itself; "a/" has an empty filename and is refused.
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    auto parent = open_beneath(root_fd, relative.parent_path(), O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    return ParentAndName{std::move(*parent), std::move(name)};
}

std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    // Compares whole components: root "/home/u" and path "/home/u/x/y" give "x/y", while
    // "/home/user" gives nothing.
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *r) return std::nullopt;
        ++p;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // linkat fails with EEXIST when `to` exists, so the fallback never replaces either.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
        int unlink_err = errno;
        (void)::unlinkat(to_dir, to.c_str(), 0);
        return unlink_err;
    }
    return 0;
}

void set_after_check_hook_for_testing(std::function<void()> h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

void run_after_check_hook() {
    // Copied under the lock and run outside it, so the hook may replace itself without deadlock.
    std::function<void()> h;
    {
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (h) h();
}

}  // namespace mivora::platform

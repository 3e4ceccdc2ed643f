/*
 * Saves and loads terminal recovery snapshots per project in a folder under the application data.
 * A file's name is the hash of the canonical project key and the session id. Saving checks the
 * input, encodes it, then takes a process-wide lock. Under the lock it verifies the folder is a
 * real directory inside the data folder, writes atomically and trims the oldest other snapshots to
 * the budget. Loading uses the same name and checks. It reports a missing, unreadable or invalid
 * file as an empty result, not an error.
 */
#include "features/recovery/terminal_recovery_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/paths.hpp"
#include "features/recovery/project_key.hpp"
#include "features/recovery/runner_output_snapshots.hpp"
#include "features/recovery/snapshot_files.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Serialises every read and save of recovery snapshots in the process, folder checks, file work
// and the budget pass included. Nothing else takes it, and nothing is locked while it is held.
std::mutex terminal_recovery_lock;

std::string errno_text(int err) { return std::strerror(err); }

// An unresolved path yields the errno text from realpath.
Result<std::string> canonical_text(const fs::path& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return fail(errno_text(errno));
    return std::string(resolved.get());
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct BudgetCandidate {
    std::string name;
    struct timespec written;
    std::uint64_t size;
};

// Oldest first by modification time, seconds then nanoseconds, with ties broken by name so the
// order is fixed. Example: two files written the same instant sort as "0a…" before "1b…".
bool written_before(const BudgetCandidate& a, const BudgetCandidate& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.name < b.name;
}

}  // namespace

Result<std::string> validate_recovery_session_id(std::string_view project_path, std::string_view session_id) {
    // The id is checked first, so a bad id reports "invalid session id" even when the path is also
    // bad.
    if (!is_snapshot_session_id(session_id)) return fail("WORKSPACE_RECOVERY_INVALID:invalid session id");
    auto key = validate_recovery_project_path(project_path);
    if (!key) return fail(std::move(key.error()));
    return hashed_snapshot_name(*key, session_id);
}

// Returns an error, an empty optional (folder absent and create false), or the folder's canonical
// path. lstat is used so a link at the folder name is seen as a link.
Result<std::optional<fs::path>> terminal_recovery_dir(const fs::path& app_data, bool create) {
    const fs::path folder = app_data / kTerminalRecoveryFolderName;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) return fail(errno_text(err));
        if (!create) return std::optional<fs::path>{};
        if (auto made = create_private_dir(folder, 0700); !made) return fail(std::move(made.error()));
        // The folder is examined again after creation so the type check below covers it too.
        if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail("snapshot directory is not a regular directory");
    auto canonical_folder = canonical_text(folder);
    if (!canonical_folder) return fail(std::move(canonical_folder.error()));
    auto canonical_data = canonical_text(app_data);
    if (!canonical_data) return fail(std::move(canonical_data.error()));
    const fs::path result(*canonical_folder);
    // Both sides are canonical. With app data /d linked to /r/d, the folder resolves to
    // /r/d/<name>, whose parent /r/d matches.
    if (result.parent_path() != fs::path(*canonical_data)) return fail("snapshot directory escapes application data");
    return std::optional<fs::path>(result);
}

Result<RunnerOutputSnapshot> parse_terminal_recovery_snapshot(const json& value) {
    auto snapshot = JsonCodec<RunnerOutputSnapshot>::read(value);
    if (!snapshot) return fail("WORKSPACE_RECOVERY_INVALID:invalid terminal snapshot");
    if (!is_supported_terminal_snapshot(*snapshot)) return fail("WORKSPACE_RECOVERY_INVALID:unsupported terminal snapshot");
    if (snapshot->data.size() > kMaxTerminalRecoveryBytes) return fail("WORKSPACE_RECOVERY_TOO_LARGE:terminal exceeds 8 MiB");
    // The version is forced to 1 only after the snapshot passes every check.
    snapshot->version = 1;
    return snapshot;
}

Unit store_terminal_recovery_snapshot(const fs::path& app_data, std::string_view project_path, std::string_view session_id,
                                      const json& value) {
    // Input is checked and encoded before the lock, so bad input never takes it.
    auto name = validate_recovery_session_id(project_path, session_id);
    if (!name) return fail(std::move(name.error()));
    auto snapshot = parse_terminal_recovery_snapshot(value);
    if (!snapshot) return fail(std::move(snapshot.error()));
    auto encoded = encode_terminal_snapshot(*snapshot, kMaxTerminalRecoveryBytes);
    if (!encoded) return fail("WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit");

    std::lock_guard lock(terminal_recovery_lock);
    auto folder = terminal_recovery_dir(app_data, true);
    if (!folder) return fail(std::move(folder.error()));
    if (!*folder) return fail("missing snapshot directory");
    const fs::path target = **folder / *name;
    struct stat st{};
    // An existing directory or link at the target name is refused; a missing target passes because
    // lstat fails.
    if (::lstat(target.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
        return fail("snapshot target is not a regular file");
    if (auto written = replace_file_atomically(**folder, *name, *encoded); !written) return written;
    // The target is passed so the new file counts toward the total but is never deleted.
    return enforce_terminal_recovery_budget(**folder, target);
}

Unit enforce_terminal_recovery_budget(const fs::path& folder, const fs::path& target, std::uint64_t budget) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return fail(errno_text(errno));
    const int dir_fd = ::dirfd(dir.get());
    // When the target is not directly inside the folder the name is empty, and no hashed name
    // matches it, so nothing is spared.
    const std::string target_name = target.parent_path() == folder ? target.filename().string() : std::string();

    std::uint64_t total = 0;
    std::vector<BudgetCandidate> candidates;
    for (;;) {
        // errno is cleared so a null from readdir can be told apart as end of folder or error.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(errno_text(errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (!is_hashed_snapshot_name(name)) continue;
        struct stat st{};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
        // Directories and links are never snapshots; neither are FIFOs, sockets or devices here.
        if (!S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The sum saturates at the largest uint64 value instead of wrapping.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        if (name == target_name) continue;
        candidates.push_back(BudgetCandidate{std::string(name), st.st_mtim, size});
    }
    std::stable_sort(candidates.begin(), candidates.end(), written_before);
    for (const auto& candidate : candidates) {
        // Example: budget 100, total 150, oldest sizes 30 then 40. Deleting 30 gives 120, deleting
        // 40 gives 80, then the loop stops.
        if (total <= budget) break;
        if (::unlinkat(dir_fd, candidate.name.c_str(), 0) != 0) return fail(errno_text(errno));
        total = candidate.size > total ? 0 : total - candidate.size;
    }
    // This happens when the target alone exceeds the budget; the new file stays written.
    if (total > budget) return fail("terminal cache budget exceeded");
    return {};
}

Result<std::optional<RunnerOutputSnapshot>> load_terminal_recovery_snapshot(const fs::path& app_data,
                                                                            std::string_view project_path,
                                                                            std::string_view session_id) {
    using Found = std::optional<RunnerOutputSnapshot>;
    auto name = validate_recovery_session_id(project_path, session_id);
    // An invalid path or id reads as no snapshot rather than an error.
    if (!name) return Found{};

    std::lock_guard lock(terminal_recovery_lock);
    auto folder = terminal_recovery_dir(app_data, false);
    if (!folder) return fail(std::move(folder.error()));
    if (!*folder) return Found{};
    const fs::path target = **folder / *name;
    struct stat st{};
    // A missing target, a link, a non-regular file or an oversized size all read as no snapshot
    // before any bytes are read.
    if (::lstat(target.c_str(), &st) != 0) return Found{};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTerminalRecoveryBytes) return Found{};
    auto read = read_file_within(target, kMaxTerminalRecoveryBytes);
    if (!read || read->too_large) return Found{};
    auto value = parse_json_tracking_duplicates(read->bytes, 128);
    if (!value) return Found{};
    strip_duplicate_markers(*value);
    // The same parsing as on save, so a loaded snapshot meets the same rules and version.
    auto snapshot = parse_terminal_recovery_snapshot(*value);
    if (!snapshot) return Found{};
    return Found(std::move(*snapshot));
}

}  // namespace mivora

/*
 * Start-up cleanup of leftover temporary files in four data folders. Each folder is swept
 * separately with its own name test, and the counts are summed.
 */
#include "app/stale_temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "features/recovery/snapshot_files.hpp"
#include "features/recovery/terminal_recovery_store.hpp"
#include "platform/data_protection.hpp"
#include "terminal/shell_integration.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

using NameTest = bool (*)(std::string_view);

bool is_key_temp_name(std::string_view name) {
    return platform::KeyFileKeySource::is_temp_name(platform::kKeyFileName, name);
}

bool is_data_folder_temp_name(std::string_view name) { return is_atomic_write_temp_name(name) || is_key_temp_name(name); }

// Lists only the folder's direct entries; the first iteration error, a missing folder included,
// ends the sweep with whatever was removed so far. A file is removed only when its name passes
// is_ours, lstat shows a regular file owned by this user, and its mtime is strictly before
// older_than.
std::size_t sweep(const fs::path& folder, NameTest is_ours, std::time_t older_than) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_ours(name)) continue;
        struct stat st{};
        if (::fstatat(AT_FDCWD, it->path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_mtime >= older_than) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& data_dir, std::chrono::seconds min_age) {
    // With min_age 60 s at time 1000, older_than is 940: a file changed at 939 is removed, one
    // changed at 940 stays.
    const std::time_t older_than = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
    const fs::path shells = shell_integration_dir(data_dir);
    std::size_t removed = sweep(data_dir, is_data_folder_temp_name, older_than);
    removed += sweep(shells, is_atomic_write_temp_name, older_than);
    removed += sweep(shells / "zsh", is_atomic_write_temp_name, older_than);
    removed += sweep(data_dir / kTerminalRecoveryFolderName, is_snapshot_temp_name, older_than);
    return removed;
}

}  // namespace mivora

/*
 * Finds the user's home, data and cache folders by the XDG base-directory variables and creates
 * private folders. It also replaces files by writing a uniquely named temporary file in the
 * target's folder and renaming it over the target. write_file_atomic and replace_file_unflushed
 * differ only in whether the file and its folder are fsynced. is_atomic_write_temp_name recognises
 * the temporary names that write_by_rename gives, through is_random_suffix and is_ascii_hex_digit.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "core/random.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The variable counts only when it is an absolute path. Unset or relative values fall back under
// home, so XDG_CACHE_HOME="cache" gives "$HOME/.cache".
Result<fs::path> xdg_base(const char* variable, const char* fallback_under_home) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return fs::path(value);
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / fallback_under_home;
}

}  // namespace

Result<fs::path> home_dir() {
    // HOME follows the same absolute-only rule. Otherwise the reentrant password lookup is used,
    // and an entry that finds nothing or does not fit in 4096 bytes ends in failure.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return fail("no home folder: HOME is unset and the password database has no entry");
}

Result<fs::path> app_data_dir() {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / kAppIdentifier;
}

Result<fs::path> app_cache_dir() {
    auto base = xdg_base("XDG_CACHE_HOME", ".cache");
    if (!base) return base;
    return *base / kAppIdentifier;
}

Unit create_private_dir(const fs::path& dir, unsigned mode) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        // Parents get the default permissions; only the last component gets `mode`.
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    // EEXIST is accepted, so an existing folder is reused and then checked below.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
    struct stat st{};
    // lstat does not follow a link, so a symbolic link at `dir` fails the folder check.
    if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
    // Resets the permissions when the folder is ours and they differ, covering bits removed by the
    // umask at mkdir and folders that already existed.
    if (st.st_uid == ::getuid() && (st.st_mode & 07777) != mode) ::chmod(dir.c_str(), mode);
    return {};
}

bool is_ascii_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// For example "x.ab12" with prefix "x.", count 4 and is_ascii_hex_digit is true.
bool is_random_suffix(std::string_view name, std::string_view prefix, std::size_t count, bool (*accept)(char)) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + count) return false;
    for (char c : name.substr(prefix.size()))
        if (!accept(c)) return false;
    return true;
}

bool is_atomic_write_temp_name(std::string_view file_name) {
    constexpr std::size_t kRandomDigits = 12;
    constexpr std::string_view suffix = ".tmp";
    // "." + at least one character of the target + "." + digits + ".tmp"
    if (file_name.size() < 1 + 1 + 1 + kRandomDigits + suffix.size()) return false;
    if (file_name.front() != '.' || !file_name.ends_with(suffix)) return false;
    const std::string_view rest = file_name.substr(0, file_name.size() - suffix.size());
    // The index of the dot before the digits. For ".a.0123456789ab.tmp", rest is 15 long and dot =
    // 15 − 12 − 1 = 2. Upper-case digits are accepted too.
    const std::size_t dot = rest.size() - kRandomDigits - 1;
    return rest[dot] == '.' && is_random_suffix(rest.substr(dot), ".", kRandomDigits, is_ascii_hex_digit);
}

namespace {

Unit write_by_rename(const fs::path& path, std::string_view contents, unsigned mode, bool flush) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Staying in the target's folder keeps the rename on one file system, where it replaces the
    // target atomically.
    const fs::path temp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), random_hex128().substr(0, 12));
    // O_EXCL refuses an existing name instead of writing into it. The umask may reduce the mode at
    // open, so fchmod sets it exactly before any byte is written.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_text(errno));
    ::fchmod(fd, mode);
    // errno is read when cleanup is called, before close and unlink can change it.
    auto cleanup = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    };
    const char* p = contents.data();
    std::size_t left = contents.size();
    // Partial writes advance the pointer and writes interrupted by a signal are retried.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (flush && ::fsync(fd) != 0) return cleanup(errno);
    // A failing close also fails the write, and the temporary file is removed.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    }
    // Readers see the old file or the new one whole; on failure the target is left as it was.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    }
    if (!flush) return {};
    // The folder fsync makes the rename itself durable. Failing to open or sync the folder is not
    // reported.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Unit write_file_atomic(const fs::path& path, std::string_view contents, unsigned mode) {
    return write_by_rename(path, contents, mode, true);
}

Unit replace_file_unflushed(const fs::path& path, std::string_view contents, unsigned mode) {
    return write_by_rename(path, contents, mode, false);
}

}  // namespace mivora

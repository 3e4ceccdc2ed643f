/*
 * Replaces another tool's file in full, reads it back, and keeps a one-time backup of it, using
 * POSIX calls directly. write_tool_file resolves a link with real_target, skips the write when
 * holds finds the same bytes, writes a temporary file beside the target, checks `expected` with
 * still_as_expected, and then renames the temporary file over the target. FileBytes owns either a
 * std::string or an anonymous mapping. read_tool_file_bytes fills its private fields directly,
 * which it may do because it is a friend. keep_first_backup reads the resolved target but places
 * the copy beside the path it was given, so a link gets its backup next to the link.
 */
#include "features/mcp_servers/tool_file_write.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/random.hpp"
#include "platform/process.hpp"

namespace mivora {
namespace fs = std::filesystem;

using platform::os_error_text;
using platform::UniqueFd;

namespace {

// The file that is really written: the target of a link, or the path itself.
Result<fs::path> real_target(const fs::path& path) {
    // When lstat fails (for example, the file does not exist yet) or the path is not a link, the
    // path itself is returned, so the write creates the file there.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0)
        return fail(fmt::format("the symbolic link leads nowhere ({})", os_error_text(errno)));
    if (!S_ISREG(target.st_mode)) return fail("the symbolic link does not lead to a regular file");
    std::error_code ec;
    // canonical resolves the whole chain of links, so a link that points to another link ends at
    // the final regular file.
    auto resolved = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    return resolved;
}

// write may write fewer bytes than asked; the loop drops what was written and retries the rest,
// and it also retries when a signal interrupts the call.
Unit write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// True when the file at `path` holds exactly the concatenation of `pieces` (or, for an empty
// optional, does not exist). Compared in chunks, without a second copy of the file in memory.
bool holds(const fs::path& path, std::span<const std::string_view> pieces) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO. A file that cannot be opened
    // counts as different, so the caller goes on to write.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    std::size_t piece = 0, offset = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        std::size_t used = 0;
        while (used < static_cast<std::size_t>(n)) {
            while (piece < pieces.size() && offset == pieces[piece].size()) ++piece, offset = 0;
            // If the file still has bytes after every piece is used up, it is longer than the new
            // text.
            if (piece == pieces.size()) return false;
            const std::size_t take =
                std::min(static_cast<std::size_t>(n) - used, pieces[piece].size() - offset);
            if (std::memcmp(buffer + used, pieces[piece].data() + offset, take) != 0) return false;
            used += take;
            offset += take;
        }
    }
    while (piece < pieces.size() && offset == pieces[piece].size()) ++piece, offset = 0;
    return piece == pieces.size();
}

bool exists_no_follow_error(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool still_as_expected(const fs::path& path, const std::optional<std::string_view>& expected) {
    // An inner none means the file must be absent. errno is read only after stat has failed, and
    // only ENOENT counts; any other stat error counts as changed.
    if (!expected) return !exists_no_follow_error(path) && errno == ENOENT;
    const std::string_view one[] = {*expected};
    return holds(path, one);
}

}  // namespace

// The source is emptied so that its destructor does not unmap the region that now belongs to this
// object.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : small_(std::move(other.small_)), region_(other.region_), size_(other.size_), mapped_(other.mapped_) {
    other.region_ = nullptr;
    other.size_ = other.mapped_ = 0;
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        // The region this object held is unmapped before it takes over the other object's region.
        // The self-move check stops this from unmapping the region it would keep.
        if (region_) ::munmap(region_, mapped_);
        small_ = std::move(other.small_);
        region_ = other.region_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        other.region_ = nullptr;
        other.size_ = other.mapped_ = 0;
    }
    return *this;
}

FileBytes::~FileBytes() {
    // munmap is given mapped_, the whole length of the mapping, and not size_, which counts only
    // the bytes read.
    if (region_) ::munmap(region_, mapped_);
}

Result<std::optional<FileBytes>> read_tool_file_bytes(const fs::path& path) {
    constexpr std::size_t kLarge = 4u << 20;
    struct stat st{};
    // If stat fails for any reason other than ENOENT, st stays zeroed, so S_ISREG is false and
    // read_config_file_bytes reports the error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<FileBytes>();
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < kLarge) {
        auto bytes = read_config_file_bytes(path);
        if (!bytes) return fail(bytes.error());
        return std::optional<FileBytes>(FileBytes(std::move(*bytes)));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    // Room for some growth between the stat and the read; a file that grew beyond it is read again
    // the ordinary way.
    const std::size_t room = static_cast<std::size_t>(st.st_size) + (1u << 20);
    const std::size_t huge = 2u << 20;
    // The length is rounded up to a multiple of 2 MiB. For a 5 MiB file, room is 6 MiB and the
    // mapping is 6 MiB; for a 4 MiB file, room is 5 MiB and the mapping is 6 MiB.
    const std::size_t mapped = (room + huge - 1) / huge * huge;
    void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return fail(os_error_text(errno));
    FileBytes out;
    // From here on, `out` owns the mapping, so every early return unmaps it through the
    // destructor.
    out.region_ = static_cast<char*>(region);
    out.mapped_ = mapped;
    (void)::madvise(region, mapped, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(region, mapped, MADV_POPULATE_WRITE);
#endif
    std::size_t used = 0;
    for (;;) {
        // A full region means the end of the file was not reached, so the file grew past the spare
        // room. The mapping is released when `out` goes out of scope.
        if (used == mapped) {
            auto bytes = read_config_file_bytes(path);
            if (!bytes) return fail(bytes.error());
            return std::optional<FileBytes>(FileBytes(std::move(*bytes)));
        }
        const ssize_t n = ::read(fd.get(), out.region_ + used, mapped - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.size_ = used;
    return std::optional<FileBytes>(std::move(out));
}

Result<std::optional<std::string>> read_tool_file(const fs::path& path) {
    struct stat st{};
    // stat follows links, so a link that leads nowhere also returns none.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto bytes = read_config_file_bytes(path);
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

Result<ToolFileWrite> write_tool_file(const fs::path& path, std::span<const std::string_view> pieces,
                                      const std::optional<std::optional<std::string_view>>& expected,
                                      unsigned new_mode) {
    auto target = real_target(path);
    if (!target) return fail(target.error());
    // When the file already holds exactly these bytes, nothing is written and the file's
    // modification time stays as it was.
    if (holds(*target, pieces)) return ToolFileWrite::Unchanged;

    struct stat st{};
    const bool existed = ::stat(target->c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) return fail("not a regular file");
    // The file keeps its existing bits, including setuid, setgid and sticky. new_mode applies only
    // to a file that does not exist yet.
    const unsigned mode = existed ? (st.st_mode & 07777) : new_mode;

    const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
    // The temporary file sits in the same folder as the target, so the rename does not cross
    // filesystems. The random suffix keeps concurrent writers from using the same name.
    const fs::path temp =
        folder / fmt::format(".{}.{}.tmp", target->filename().string(), random_hex128().substr(0, 12));
    // O_EXCL refuses a name that already exists. Mode 0600 keeps the file private until fchmod
    // gives it its final bits, after the optional fchown.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error_text(errno));
    // The lambda closes the descriptor and removes the temporary file on every failure that
    // happens before the close.
    auto drop = [&](std::string cause) -> Result<ToolFileWrite> {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(std::move(cause));
    };
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        (void)::fchown(fd.get(), st.st_uid, st.st_gid);  // best effort: only root may give files away
    if (::fchmod(fd.get(), mode) != 0) return drop(os_error_text(errno));
    for (auto piece : pieces)
        if (auto w = write_all(fd.get(), piece); !w) return drop(w.error());
    // The data is flushed before the rename. Without this, a crash could leave the new name
    // pointing at a file that has not been written to disk.
    if (::fsync(fd.get()) != 0) return drop(os_error_text(errno));
    // release() hands the descriptor to close, so UniqueFd does not close it a second time, and an
    // error from close can still be reported.
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    if (expected && !still_as_expected(*target, *expected)) {
        ::unlink(temp.c_str());
        return ToolFileWrite::ChangedMeanwhile;
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    // Flushing the folder makes the rename itself durable. If this step fails, the result is still
    // Written.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return ToolFileWrite::Written;
}

Unit keep_first_backup(const fs::path& path) {
    auto target = real_target(path);
    if (!target) return fail(target.error());
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0) return {};  // nothing to keep yet
    auto bytes = read_config_file_bytes(*target);
    if (!bytes) return fail(bytes.error());
    fs::path backup = path;
    backup += ".mivora-backup";
    // O_EXCL makes this the only copy ever written. A second call finds EEXIST and returns without
    // doing anything.
    UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
    if (!fd) {
        if (errno == EEXIST) return {};
        return fail(os_error_text(errno));
    }
    (void)::fchmod(fd.get(), st.st_mode & 0777);
    // If the copy fails, the partial backup is removed, so a later call can try again instead of
    // keeping a truncated file.
    if (auto w = write_all(fd.get(), *bytes); !w) {
        fd.reset();
        ::unlink(backup.c_str());
        return w;
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        fd.reset();
        ::unlink(backup.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

}  // namespace mivora

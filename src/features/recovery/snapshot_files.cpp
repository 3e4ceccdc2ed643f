/*
 * Provides the file work for snapshots. Names are built from a SHA-256 of two texts joined by a
 * zero byte. Helpers also recognise those names and the temporary names. A file is replaced by
 * writing a randomly named temporary, syncing it, renaming it over the target and syncing the
 * folder. Reads return a whole file only when it fits a byte limit. FdGuard closes descriptors on
 * every early return; release hands the descriptor out so its close can be checked.
 */
#include "features/recovery/snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/paths.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

constexpr int kTempNameAttempts = 32;
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

// Closes a descriptor on every path out.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // After release the guard holds -1 and its destructor does nothing, so the caller owns the
    // close.
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }
};

// write may accept fewer bytes than asked, so the loop advances by each count, retries on EINTR
// and stops on any other error with err set. Empty input returns true without writing.
bool write_all(int fd, std::string_view bytes, int& err) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string hashed_snapshot_name(std::string_view first, std::string_view second) {
    // The zero byte keeps ("ab","c") and ("a","bc") from hashing the same input.
    return sha256_hex_of({first, std::string_view("\0", 1), second}) + ".json";
}

bool is_hashed_snapshot_name(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    // The name must be exactly 69 bytes: 64 hex digits plus ".json".
    if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) return false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool is_snapshot_temp_name(std::string_view name) {
    return is_random_suffix(name, kTempPrefix, kTempRandomChars, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

Unit replace_file_atomically(const fs::path& folder, std::string_view name, std::string_view bytes) {
    fs::path temp;
    FdGuard file;
    // O_EXCL makes a taken name fail with EEXIST, so another name is drawn, up to 32 times. Any
    // other error stops at once. O_NOFOLLOW refuses a link at the temporary name.
    for (int attempt = 0; attempt < kTempNameAttempts && file.fd < 0; ++attempt) {
        temp = folder / (std::string(kTempPrefix) + random_alphanumeric(kTempRandomChars));
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST) return fail(errno_text(errno));
    }
    // Every drawn name was taken.
    if (file.fd < 0) return fail(errno_text(EEXIST));

    // Closes the descriptor if this code still owns it and unlinks the temporary. After a failed
    // rename the temporary still exists under its own name.
    auto abandon = [&](int err) {
        if (file.fd >= 0) ::close(file.release());
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    };
    int err = 0;
    if (!write_all(file.fd, bytes, err)) return abandon(err);
    if (::fsync(file.fd) != 0) return abandon(errno);
    // close can report a deferred write error, so its result is checked before the rename.
    if (::close(file.release()) != 0) return abandon(errno);
    const fs::path target = folder / fs::path(std::string(name));
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
    // The rename itself reaches the disk with the folder's entry.
    FdGuard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A failed folder sync is ignored; the file is already in place under its name.
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

Result<LimitedRead> read_file_within(const fs::path& path, std::uint64_t limit) {
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    FdGuard file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return fail(errno_text(errno));
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return fail(errno_text(errno));
    // Anything but a regular file is refused before a byte is read.
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    LimitedRead out;
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.too_large = true;
        return out;
    }
    // The file may grow between the metadata read and the read: read at most one byte past the limit.
    const std::uint64_t cap = limit + 1;
    // The first buffer is the file size plus one. Example: limit 10, size 4 gives a 5-byte buffer;
    // 4 bytes are read, then end of file. If the file grew to 12, the buffer fills at 5, grows to
    // min(11, 11) = 11, fills, and the loop stops.
    out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.bytes.size()) {
            if (out.bytes.size() >= cap) break;
            out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.bytes.size() * 2 + 1)));
        }
        ssize_t n = ::read(file.fd, out.bytes.data() + filled, out.bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.bytes.resize(filled);
    // Going past the limit discards everything read, leaving only the flag.
    if (filled > limit) {
        out.too_large = true;
        out.bytes.clear();
    }
    return out;
}

}  // namespace mivora

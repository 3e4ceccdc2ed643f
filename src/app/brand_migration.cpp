/*
 * Copies the data of the former brand's folders into the new brand's folders once, leaving the
 * former folders in place. migrate_legacy_directory copies into a random staging folder beside the
 * destination, writes the migration record, flushes the file system and renames the staging folder
 * into place without replacing. If anything already exists at the new name, even a link, nothing
 * is done. copy_tree walks the former folder through directory descriptors without following
 * links; it converts the former database to the new name with SQLite's online backup and skips
 * journal files and launchers. migrate_legacy_project_config takes over one project config file
 * under the same copy-then-rename rule.
 */
#include "app/brand_migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/random.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyDatabase = "bravelin.db";
constexpr std::string_view kNewDatabase = "mivora.db";
// Former files that are not taken over: the database's own journal files (the backup reads
// their content), the former runtime descriptor and the former command-line launchers.
constexpr std::array<std::string_view, 5> kNotCopied = {"bravelin.db-wal", "bravelin.db-shm", "runtime-v1.json",
                                                         "bravelin.cmd", "bravelin"};
constexpr std::string_view kLegacyProjectFolder = ".bravelin";
constexpr std::string_view kProjectFolder = ".mivora";

std::string errno_text(int err) { return std::strerror(err); }

std::unexpected<std::string> fail_errno() { return fail(errno_text(errno)); }

// Move-only owner of a file descriptor; -1 means empty and is never closed.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the close's own failure (a late write error shows up here).
    int close_checked() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

Result<Fd> open_dir_at(int parent_fd, const char* name) {
    // O_NOFOLLOW together with O_DIRECTORY makes a link at `name` fail instead of leading
    // elsewhere.
    Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno();
    return fd;
}

Unit write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the rest is written in further calls.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies the bytes of `in` to `out`, `chunk` bytes at a time; interrupted calls are retried.
Unit copy_bytes(int in, int out, std::size_t chunk) {
    std::vector<char> buffer(chunk);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // A zero-byte read is end of file and the only successful exit.
        if (n == 0) return {};
        if (auto written = write_all(out, buffer.data(), static_cast<std::size_t>(n)); !written) return written;
    }
}

// Both mean the path does not exist; ENOTDIR comes when a component on the way is not a folder.
bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// ---------------------------------------------------------------------------------------------
// The database copy

struct SqliteCloser {
    void operator()(sqlite3* db) const { ::sqlite3_close(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

Result<SqliteHandle> open_sqlite(const std::string& target, int flags) {
    sqlite3* raw = nullptr;
    int rc = ::sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
    // The handle takes the connection before the check because sqlite3_open_v2 can hand back a
    // connection even when it fails, and that connection still has to be closed.
    SqliteHandle db(raw);
    // The connection's message is more specific; without a connection only the text for the code
    // is left.
    if (rc != SQLITE_OK) return fail(db ? ::sqlite3_errmsg(db.get()) : ::sqlite3_errstr(rc));
    return db;
}

std::string sqlite_file_uri(const fs::path& path, std::string_view query) {
    std::string uri = "file:";
    // Every byte outside letters, digits and "/._-~" is percent-encoded in hex. For example, a
    // space becomes %20 and "?" becomes %3F, so the path can neither end early nor start the
    // query.
    for (unsigned char c : path.native()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
        if (plain)
            uri.push_back(static_cast<char>(c));
        else
            uri += fmt::format("%{:02X}", c);
    }
    uri.push_back('?');
    uri.append(query);
    return uri;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    // Device and inode identify the file; size and the nanosecond modification time reveal a write
    // in between.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the former database is in WAL format with no "-wal" file beside it. Then no connection
// has it open, the main file holds every committed page, and it is read as immutable: a plain
// read-only connection would create "-wal" and "-shm" files in the former folder and leave them.
bool closed_wal_database(int dir_fd, struct stat& state) {
    Fd fd(::openat(dir_fd, std::string(kLegacyDatabase).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &state) != 0 || !S_ISREG(state.st_mode)) return false;
    unsigned char header[20];
    if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    // Bytes 18 and 19 of the header are the write and read format versions, and both are 2 for
    // WAL.
    if (std::memcmp(header, "SQLite format 3\0", 16) != 0 || header[18] != 2 || header[19] != 2) return false;
    struct stat wal{};
    // Only a missing "-wal" file counts; any other fstatat failure leads to the ordinary read-only
    // open.
    return ::fstatat(dir_fd, "bravelin.db-wal", &wal, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// SQLite's online backup from the former database (main) into a new one (main), a bounded number
// of pages per step. A step that reports OK, BUSY or LOCKED is followed by a short pause; the copy
// fails when the backup has not got further than its best point for `backup_stall_limit`.
Unit backup_database(int src_dir_fd, const fs::path& source, const fs::path& destination,
                     const MigrationOptions& options) {
    // When set, options.now and options.sleep_for take the place of the steady clock and the real
    // sleep.
    const auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
    const auto pause = [&] {
        if (options.sleep_for)
            options.sleep_for(options.backup_pause);
        else
            std::this_thread::sleep_for(options.backup_pause);
    };

    struct stat before{};
    const bool immutable = closed_wal_database(src_dir_fd, before);
    // SQLITE_OPEN_URI is needed only when the name is the "file:" URI carrying immutable=1.
    const int src_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | (immutable ? SQLITE_OPEN_URI : 0);
    auto src = open_sqlite(immutable ? sqlite_file_uri(source, "immutable=1") : source.string(), src_flags);
    if (!src) return fail(src.error());
    auto dst = open_sqlite(destination.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
    if (!dst) return fail(dst.error());

    sqlite3_backup* backup = ::sqlite3_backup_init(dst->get(), "main", src->get(), "main");
    // A failed sqlite3_backup_init leaves its error on the destination connection.
    if (!backup) return fail(::sqlite3_errmsg(dst->get()));

    std::string failure;
    int best_remaining = INT_MAX;
    auto last_progress = now();
    for (;;) {
        const int rc = ::sqlite3_backup_step(backup, options.backup_pages_per_step);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            failure = ::sqlite3_errmsg(dst->get());
            // The connection may hold no message for the step's code, so the text for the code
            // itself is used instead.
            if (failure.empty() || failure == "not an error") failure = ::sqlite3_errstr(rc);
            break;
        }
        const int remaining = ::sqlite3_backup_remaining(backup);
        // Only a new lowest remaining count restarts the stall timer, and BUSY or LOCKED never
        // does. If the source changes and the backup starts over, remaining rises again. Counts
        // 100, 60, 100, 60 record progress only at the first 100 and the first 60, so a copy that
        // keeps starting over still reaches the limit.
        if (rc == SQLITE_OK && remaining < best_remaining) {
            best_remaining = remaining;
            last_progress = now();
        } else if (now() - last_progress >= options.backup_stall_limit) {
            failure = rc == SQLITE_OK ? std::string("the database kept changing while it was being copied")
                                      : std::string(::sqlite3_errstr(rc));
            break;
        }
        pause();
    }
    // The backup object is always finished, even after a failure. Its own error is kept only when
    // nothing failed earlier.
    const int finished = ::sqlite3_backup_finish(backup);
    if (failure.empty() && finished != SQLITE_OK) failure = ::sqlite3_errmsg(dst->get());
    if (!failure.empty()) return fail(failure);

    if (immutable) {
        // An immutable read is only sound while nobody writes; a writer that came meanwhile
        // leaves a "-wal" file or a changed main file, and the copy is refused.
        struct stat after{};
        struct stat wal{};
        // `before` came from the descriptor opened before the copy; `after` is taken by name now,
        // so a replaced file also shows as changed.
        const bool unchanged =
            ::fstatat(src_dir_fd, std::string(kLegacyDatabase).c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file_state(before, after) &&
            ::fstatat(src_dir_fd, "bravelin.db-wal", &wal, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if (!unchanged) return fail("the database changed while it was being copied");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The folder copy

bool is_not_copied(std::string_view name) {
    return std::find(kNotCopied.begin(), kNotCopied.end(), name) != kNotCopied.end();
}

// Where the former database is converted, its new name is taken: a former "mivora.db" or
// "mivora.db-…" file beside it would collide with the copy or be read by SQLite as its journal.
bool shadowed_by_converted_database(std::string_view name) {
    // For example, "mivora.db" and "mivora.db-journal" are skipped, while "mivora.dbx" is copied.
    return name == kNewDatabase || (name.size() > kNewDatabase.size() && name.starts_with(kNewDatabase) &&
                                    name[kNewDatabase.size()] == '-');
}

Unit copy_regular_file(int src_dir_fd, int dst_dir_fd, const char* name) {
    // O_NONBLOCK keeps open from waiting if the name now refers to a FIFO; the file type is
    // checked on the opened descriptor.
    Fd in(::openat(src_dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail_errno();
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} changed while it was being copied", name));
    // O_EXCL refuses an existing file. Mode 0600 keeps the new file owner-only until its content
    // is in and the source's permission bits are applied.
    Fd out(::openat(dst_dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail_errno();
    if (auto copied = copy_bytes(in.get(), out.get(), 128 * 1024); !copied) return copied;
    ::fchmod(out.get(), st.st_mode & 0777);
    if (out.close_checked() != 0) return fail_errno();
    return {};
}

Unit copy_tree(int src_fd, const fs::path& src_path, int dst_fd, const fs::path& dst_path,
               const MigrationOptions& options) {
    // fdopendir takes over the descriptor it is given, and closedir closes it. A duplicate is
    // listed so that src_fd stays open for the fstatat and openat calls below.
    const int listing_fd = ::dup(src_fd);
    if (listing_fd < 0) return fail_errno();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
    if (!dir) {
        int err = errno;
        ::close(listing_fd);
        return fail(errno_text(err));
    }

    struct stat db{};
    // Only a regular former database in this folder makes the "mivora.db…" names collide; this is
    // decided once, before the walk.
    const bool converts_database =
        ::fstatat(src_fd, std::string(kLegacyDatabase).c_str(), &db, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(db.st_mode);

    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail_errno();
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;

        struct stat st{};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so a link to a folder or file is never
        // taken for one below.
        if (::fstatat(src_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
        const fs::path former = src_path / name;

        if (S_ISDIR(st.st_mode)) {
            if (options.before_copy_entry)
                if (auto ok = options.before_copy_entry(former); !ok) return ok;
            // The folder is created owner-only while the copy runs. After the recursion it gets
            // the source's permission bits, with owner read, write and search kept.
            if (::mkdirat(dst_fd, entry->d_name, 0700) != 0) return fail_errno();
            // Both children are opened relative to their parents' descriptors, so the walk stays
            // inside the folders it has already opened.
            auto src_child = open_dir_at(src_fd, entry->d_name);
            if (!src_child) return fail(src_child.error());
            auto dst_child = open_dir_at(dst_fd, entry->d_name);
            if (!dst_child) return fail(dst_child.error());
            if (auto copied = copy_tree(src_child->get(), former, dst_child->get(), dst_path / name, options); !copied)
                return copied;
            ::fchmod(dst_child->get(), (st.st_mode & 0777) | 0700);
            continue;
        }
        // Links are never followed or recreated; sockets, pipes and devices are not data.
        if (!S_ISREG(st.st_mode)) continue;

        // The former database is written as mivora.db in the destination by the online backup
        // instead of a byte copy; its journal files are left out through kNotCopied.
        if (name == kLegacyDatabase) {
            if (options.before_copy_entry)
                if (auto ok = options.before_copy_entry(former); !ok) return ok;
            if (auto copied = backup_database(src_fd, former, dst_path / kNewDatabase, options); !copied) return copied;
            continue;
        }
        if (is_not_copied(name)) continue;
        if (converts_database && shadowed_by_converted_database(name)) continue;

        if (options.before_copy_entry)
            if (auto ok = options.before_copy_entry(former); !ok) return ok;
        if (auto copied = copy_regular_file(src_fd, dst_fd, entry->d_name); !copied) return copied;
    }
}

// A new folder ".mivora-migration-" + six random letters or digits inside `parent`, mode 0700.
Result<fs::path> create_staging_dir(const fs::path& parent) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A name that already exists (EEXIST) leads to another try, up to 64; any other mkdir error
    // ends the search at once.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name(kMigrationStagingPrefix);
        while (name.size() < kMigrationStagingPrefix.size() + 6) {
            unsigned char byte = 0;
            secure_random_bytes(&byte, 1);
            // 248 is 4 × 62, so keeping only bytes below it makes byte % 62 uniform; bytes 248 to
            // 255 are drawn again.
            if (byte < 248) name.push_back(alphabet[byte % alphabet.size()]);
        }
        fs::path staging = parent / name;
        if (::mkdir(staging.c_str(), 0700) == 0) return staging;
        if (errno != EEXIST) return fail_errno();
    }
    // After 64 collisions the failure is reported as EEXIST.
    return fail(errno_text(EEXIST));
}

// Stamps the staging folder, flushes it to disk and moves it to `new_dir` without replacing.
Unit finish_staging(const fs::path& staging, const fs::path& new_dir) {
    Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail_errno();
    {
        // The record is written inside the staging folder before the rename, so a folder that
        // reaches the new name carries it.
        Fd record(::openat(dir.get(), std::string(kMigrationRecordFileName).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!record) return fail_errno();
        if (auto written = write_all(record.get(), kMigrationRecord.data(), kMigrationRecord.size()); !written)
            return written;
        if (record.close_checked() != 0) return fail_errno();
    }
    // The copy must be on disk before the new folder appears, or a crash could leave a new folder
    // with lost content that no later start would migrate again.
    if (::syncfs(dir.get()) != 0) return fail_errno();
    // The staging folder sits in the destination's parent, so the rename stays within one folder.
    // RENAME_NOREPLACE makes it fail with EEXIST if `new_dir` appeared meanwhile.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, new_dir.c_str(), RENAME_NOREPLACE) != 0)
        return fail_errno();
    return {};
}

fs::path comparable(const fs::path& p) {
    fs::path normal = p.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last element ("/a/b/" stays
    // "/a/b/"); dropping it makes "/a/b/" and "/a/b" compare equal, while "/" is left alone.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// Whether `p` lies strictly inside `root`, comparing whole path components.
bool lies_within(const fs::path& root, const fs::path& p) {
    const fs::path r = comparable(root);
    const fs::path c = comparable(p);
    auto ri = r.begin();
    auto ci = c.begin();
    // With root "/p": "/p/a" is within it; "/p" itself is not, because nothing is left over; "/pa"
    // is not, because "pa" differs from "p".
    for (; ri != r.end(); ++ri, ++ci)
        if (ci == c.end() || *ri != *ci) return false;
    return ci != c.end();
}

bool is_plain_file_name(std::string_view name) {
    // Rejects names that would reach another folder or cut the C string short.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> legacy_app_identifier(std::string_view identifier) {
    // The part after the current identifier is appended to the former prefix; identifiers that do
    // not start with kAppIdentifier have no former counterpart, and migration is skipped.
    if (!identifier.starts_with(kAppIdentifier)) return std::nullopt;
    std::string former(kLegacyAppIdentifierPrefix);
    former.append(identifier.substr(kAppIdentifier.size()));
    return former;
}

MigrationBaseFolders resolve_migration_base_folders() {
    MigrationBaseFolders bases;
    if (auto data = app_data_dir()) {
        // Both app-data bases are the parent of app_data_dir, so migrate_legacy_app_data sees the
        // same folder twice.
        bases.roaming_app_data = data->parent_path();
        bases.local_app_data = data->parent_path();
    }
    if (auto home = home_dir()) bases.profile = *home;
    return bases;
}

Unit migrate_legacy_app_data(std::string_view identifier) {
    return migrate_legacy_app_data(identifier, resolve_migration_base_folders());
}

Unit migrate_legacy_app_data(std::string_view identifier, const MigrationBaseFolders& bases,
                             const MigrationOptions& options) {
    const auto former_identifier = legacy_app_identifier(identifier);
    if (!former_identifier) return {};

    std::vector<fs::path> handled;
    for (const auto* base : {&bases.roaming_app_data, &bases.local_app_data}) {
        if (!*base) continue;
        // Bases are compared after normalisation, so a folder listed twice is migrated only once.
        const fs::path key = comparable(**base);
        if (std::find(handled.begin(), handled.end(), key) != handled.end()) continue;
        handled.push_back(key);
        // The first failing base ends the call, and the profile folder is then not tried.
        if (auto migrated = migrate_legacy_directory(**base / *former_identifier, **base / std::string(identifier),
                                                     options);
            !migrated)
            return migrated;
    }
    if (bases.profile)
        return migrate_legacy_directory(*bases.profile / ".bravelin", *bases.profile / ".mivora", options);
    return {};
}

Unit migrate_legacy_directory(const fs::path& former_dir, const fs::path& new_dir, const MigrationOptions& options) {
    struct stat st{};
    // Anything at the new name, even a dangling link, ends the call with success.
    if (::lstat(new_dir.c_str(), &st) == 0) return {};
    // lstat failed for a reason other than absence, and that error is reported.
    if (!is_missing_errno(errno)) return fail_errno();
    // lstat does not follow links, so a former folder that is a link counts as absent.
    if (::lstat(former_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};

    const fs::path parent = new_dir.parent_path();
    if (parent.empty()) return fail("Invalid migration destination");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());

    auto staging = create_staging_dir(parent);
    if (!staging) return fail(staging.error());

    // All steps run in one lambda so that a single failure path removes the staging folder.
    Unit result = [&]() -> Unit {
        if (auto copied = copy_legacy_directory(former_dir, *staging, options); !copied)
            return fail(fmt::format("无法迁移旧版应用数据，请关闭旧版后重试。原始数据仍保留在 {}: {}",
                                    former_dir.string(), copied.error()));
        return finish_staging(*staging, new_dir);
    }();
    if (!result) {
        // remove_all's own error is ignored; the copy's failure is what is returned.
        fs::remove_all(*staging, ec);
        return result;
    }
    // Flushes the parent folder so that the rename itself reaches the disk; failing to open or
    // fsync it does not fail the migration.
    if (Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

Unit copy_legacy_directory(const fs::path& source, const fs::path& destination, const MigrationOptions& options) {
    // Only the source is opened with O_NOFOLLOW; the destination is the staging folder created
    // above.
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) return fail_errno();
    Fd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst) return fail_errno();
    return copy_tree(src.get(), source, dst.get(), destination, options);
}

Unit migrate_legacy_project_config(const fs::path& project_dir, std::string_view file_name) {
    // file_name must name one entry directly inside the project's config folders.
    if (!is_plain_file_name(file_name)) return fail(fmt::format("invalid project config file name: {}", file_name));
    const fs::path new_file = project_dir / kProjectFolder / file_name;

    // 1. Anything at the new name, even a dangling link, means the file is already there.
    struct stat st{};
    if (::lstat(new_file.c_str(), &st) == 0) return {};
    if (!is_missing_errno(errno)) return fail_errno();

    // 2. The former file, resolved.
    std::error_code ec;
    // canonical follows links. A former file or folder that does not exist is not an error and
    // simply means there is nothing to move.
    const fs::path former = fs::canonical(project_dir / kLegacyProjectFolder / file_name, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
        return fail(ec.message());
    }

    // 3. It must be a regular file inside the project.
    struct stat former_state{};
    // Because canonical followed links, the resolved path must still lie inside the project; a
    // link to a file outside it is refused.
    if (!lies_within(project_dir, former) || ::stat(former.c_str(), &former_state) != 0 ||
        !S_ISREG(former_state.st_mode))
        return fail("旧版项目配置必须位于项目目录内");

    // 4. The project's ".mivora" folder, inside the project.
    fs::path folder = project_dir / kProjectFolder;
    // A missing folder is created. An existing one, which may be a link, is resolved and must lie
    // inside the project.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail_errno();
        fs::create_directories(folder, ec);
        if (ec) return fail(ec.message());
    } else {
        fs::path resolved = fs::canonical(folder, ec);
        if (ec) return fail(ec.message());
        if (!lies_within(project_dir, resolved)) return fail(".mivora 配置路径必须位于项目目录内");
        fs::create_directories(resolved, ec);
        if (ec) return fail(ec.message());
        if (::stat(resolved.c_str(), &st) != 0) return fail_errno();
        if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
        folder = std::move(resolved);
    }

    // 5. A temporary copy, then a rename that never replaces an existing file.
    Fd in(::open(former.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail_errno();
    struct stat opened{};
    if (::fstat(in.get(), &opened) != 0) return fail_errno();
    if (opened.st_dev != former_state.st_dev || opened.st_ino != former_state.st_ino)
        return fail("旧版项目配置必须位于项目目录内");

    // The hidden temporary name carries 12 random hex digits, and O_EXCL refuses an existing file.
    const fs::path temp = folder / fmt::format(".{}.{}.migrating", file_name, random_hex128().substr(0, 12));
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail_errno();
    Unit copied = [&]() -> Unit {
        if (auto bytes = copy_bytes(in.get(), out.get(), 8 * 1024); !bytes) return bytes;
        ::fchmod(out.get(), former_state.st_mode & 0777);
        // The content is flushed before the rename, so the new name does not appear ahead of its
        // content.
        if (::fsync(out.get()) != 0) return fail_errno();
        if (out.close_checked() != 0) return fail_errno();
        // RENAME_NOREPLACE fails rather than overwrite a file that appeared at the new name
        // meanwhile, and the temporary file is then removed.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (folder / file_name).c_str(), RENAME_NOREPLACE) != 0)
            return fail_errno();
        return {};
    }();
    if (!copied) {
        out.reset();
        ::unlink(temp.c_str());
        return copied;
    }
    return {};
}

}  // namespace mivora

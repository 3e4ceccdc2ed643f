#include "database/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "database/schema.hpp"
#include "database/statement.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

struct ConnectionCloser {
    void operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// journal_mode answers with the mode in force; anything but "wal" means the switch did not happen.
Unit enable_wal(sqlite3* conn) {
    auto stmt = Statement::prepare(conn, "PRAGMA journal_mode = WAL");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("PRAGMA journal_mode returned no row");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    std::string mode = text ? text : "";
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0) return fail(fmt::format("journal mode stayed {}", mode));
    return {};
}

Unit enable_foreign_keys(sqlite3* conn) {
    char* message = nullptr;
    if (sqlite3_exec(conn, "PRAGMA foreign_keys = ON", nullptr, nullptr, &message) != SQLITE_OK) {
        std::string cause = message ? message : sqlite3_errmsg(conn);
        sqlite3_free(message);
        return fail(std::move(cause));
    }
    return {};
}

Unit set_synchronous(sqlite3* conn, std::string_view mode) {
    char* message = nullptr;
    const std::string sql = fmt::format("PRAGMA synchronous = {}", mode);
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string cause = message ? message : sqlite3_errmsg(conn);
        sqlite3_free(message);
        return fail(std::move(cause));
    }
    return {};
}

constexpr unsigned kDatabaseFileMode = 0600;
constexpr std::string_view kSidecarSuffixes[] = {"-wal", "-shm"};

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
    fs::path out = file;
    out += std::string(suffix);
    return out;
}

// SQLite gives its -wal and -shm the mode of the database file, so a file created 0600 (or put
// back to 0600) keeps all three private. A link is left alone.
void make_private(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 07777) != kDatabaseFileMode)
        (void)::fchmod(fd, kDatabaseFileMode);
    ::close(fd);
}

void prepare_file_modes(const fs::path& file) {
    // A new database starts as an empty file of our mode; SQLite takes an empty file as a new one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseFileMode);
    if (fd >= 0) ::close(fd);
    make_private(file);
    for (auto suffix : kSidecarSuffixes) make_private(with_suffix(file, suffix));
}

bool is_damage_code(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether the connection's file is damaged: the last failure said so, or reading the schema fails
// in that way.
bool looks_damaged(sqlite3* conn) {
    if (is_damage_code(sqlite3_extended_errcode(conn))) return true;
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(conn, "SELECT count(*) FROM sqlite_schema", -1, &probe, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    return is_damage_code(rc);
}

struct OpenFailure {
    std::string text;
    bool damaged = false;
};

std::expected<OwnedConnection, OpenFailure> open_connection(const fs::path& file) {
    prepare_file_modes(file);
    sqlite3* raw = nullptr;
    // Our own lock serialises every use; the full mutex only guards against a stray unlocked call.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    OwnedConnection conn(raw);
    if (rc != SQLITE_OK)
        return std::unexpected(OpenFailure{fail_with("无法打开设置数据库: ", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)).error(),
                                           is_damage_code(rc)});
    auto failed = [&](std::string_view label, const std::string& cause) {
        return std::unexpected(OpenFailure{fail_with(label, cause).error(), looks_damaged(conn.get())});
    };
    if (auto r = enable_wal(conn.get()); !r) return failed("无法启用 SQLite WAL 模式: ", r.error());
    if (auto r = enable_foreign_keys(conn.get()); !r) return failed("无法启用 SQLite foreign_keys: ", r.error());
    // The schema steps commit statement by statement, and a fresh file takes some thirty of them;
    // waiting for the disk after each would hold the first start for as many flushes. They commit
    // without waiting (WAL keeps the file whole; a crash of the system before the next flush
    // leaves it at an earlier step, which the next start continues from). Every later write waits
    // for the disk as before.
    if (auto r = set_synchronous(conn.get(), "NORMAL"); !r) return failed("无法设置 SQLite 同步模式: ", r.error());
    if (auto r = apply_schema_steps(conn.get()); !r) return failed("", r.error());
    if (auto r = set_synchronous(conn.get(), "FULL"); !r) return failed("无法设置 SQLite 同步模式: ", r.error());
    return conn;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts));
}

// Renames `file` and its sidecars to "<name>.damaged-<stamp>[-n]" without replacing anything.
Result<fs::path> keep_aside(const fs::path& file) {
    const std::string stamp = utc_stamp();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        fs::path target = with_suffix(file, attempt == 1 ? fmt::format(".damaged-{}", stamp)
                                                         : fmt::format(".damaged-{}-{}", stamp, attempt));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return fail(std::strerror(errno));
        }
        for (auto suffix : kSidecarSuffixes) {
            const fs::path from = with_suffix(file, suffix);
            const fs::path to = with_suffix(target, suffix);
            // A sidecar that stays behind would be taken for the new file's: move it, or remove
            // it when it cannot be moved (it belongs to the damaged file alone).
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
                (void)::unlink(from.c_str());
        }
        return target;
    }
    return fail("no free name to keep the damaged file under");
}

}  // namespace

Database::~Database() { sqlite3_close_v2(conn_); }

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir) {
    if (auto made = create_private_dir(data_dir, 0700); !made) return fail_with("无法创建应用数据目录: ", made.error());

    const fs::path file = data_dir / kDatabaseFileName;
    auto opened = open_connection(file);
    if (opened) return std::make_shared<Database>(opened->release());
    if (!opened.error().damaged) return fail(std::move(opened.error().text));

    // The damaged file is kept for the user; the application starts on a fresh one.
    const std::string cause = opened.error().text;
    auto kept = keep_aside(file);
    if (!kept) return fail(fmt::format("{} ({}: the damaged file could not be set aside: {})", cause, file.string(), kept.error()));
    std::fprintf(stderr, "The database %s is damaged (%s); it was kept as %s and a new database was started\n",
                 file.c_str(), cause.c_str(), kept->c_str());
    auto fresh = open_connection(file);
    if (!fresh) return fail(std::move(fresh.error().text));
    return std::make_shared<Database>(fresh->release(), SetAsideDatabase{file, *kept, cause});
}

Result<std::shared_ptr<Database>> open_app_database() {
    auto dir = app_data_dir();
    if (!dir) return fail_with("无法获取应用数据目录: ", dir.error());
    return open_database(*dir);
}

}  // namespace mivora

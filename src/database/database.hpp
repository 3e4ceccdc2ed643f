#pragma once
// The application database: one SQLite connection for the whole process, behind one lock.
//
//     auto conn = db->lock();              // held until `conn` goes out of scope
//     auto theme = read_setting(conn.get(), "general.theme");
//
// Hold the lock only for the statements you run, never while waiting on the network or a child.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace mivora {

inline constexpr const char* kDatabaseFileName = "mivora.db";

// A database file that did not open as a database and was kept aside under another name (with its
// -wal and -shm beside it) so that a fresh one could start in its place.
struct SetAsideDatabase {
    std::filesystem::path file;     // where it was, ".../mivora.db"
    std::filesystem::path kept_as;  // where it is now, ".../mivora.db.damaged-20261216T062015Z"
    std::string cause;              // SQLite's message
};

class Database {
public:
    // Holds the lock; the connection is valid for as long as this object lives.
    class Connection {
    public:
        sqlite3* get() const noexcept { return conn_; }

    private:
        friend class Database;
        Connection(std::mutex& mutex, sqlite3* conn) : guard_(mutex), conn_(conn) {}

        std::unique_lock<std::mutex> guard_;
        sqlite3* conn_;
    };

    // Takes ownership of an open connection.
    explicit Database(sqlite3* conn, std::optional<SetAsideDatabase> set_aside = std::nullopt) noexcept
        : conn_(conn), set_aside_(std::move(set_aside)) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] Connection lock() { return Connection(mutex_, conn_); }

    // The damaged file this process's database replaced at its opening, if any.
    const std::optional<SetAsideDatabase>& set_aside() const noexcept { return set_aside_; }

private:
    std::mutex mutex_;
    sqlite3* conn_;
    const std::optional<SetAsideDatabase> set_aside_;
};

// Creates `data_dir` (0700, with its parents), opens or creates "mivora.db" in it (0600, and so its
// -wal and -shm; an existing file's mode is corrected), turns on WAL and foreign keys, and brings
// the schema up to date.
//
// A file that SQLite finds is not a database or is malformed is never deleted: it is renamed to
// "mivora.db.damaged-<UTC time>" (its -wal and -shm follow under the same name), one line naming
// both names goes to the error stream, and a fresh database is opened in its place; set_aside() on
// the answer tells what was kept. Any other failure (and a damaged file that cannot be renamed)
// stops the opening as before.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir);

// open_database in the per-user application-data folder.
Result<std::shared_ptr<Database>> open_app_database();

}  // namespace mivora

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

#include "core/result.hpp"

namespace mivora {

inline constexpr const char* kDatabaseFileName = "mivora.db";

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
    explicit Database(sqlite3* conn) noexcept : conn_(conn) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] Connection lock() { return Connection(mutex_, conn_); }

private:
    std::mutex mutex_;
    sqlite3* conn_;
};

// Creates `data_dir` (0700, with its parents), opens or creates "mivora.db" in it, turns on WAL and
// foreign keys, and brings the schema up to date.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir);

// open_database in the per-user application-data folder.
Result<std::shared_ptr<Database>> open_app_database();

}  // namespace mivora

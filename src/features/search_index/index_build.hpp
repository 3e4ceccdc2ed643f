#pragma once
// The index file and its full build: the schema, the metadata reads, the "last-used" stamp, the
// integrity check and the setting-aside of a corrupt file, and build_project_index, which walks
// the project, writes a fresh file beside the active one, verifies it and swaps it in.
//
// A build runs on one worker of the blocking pool and holds its project's index writer lock from
// start to end. It publishes its statuses only through publish_index_status, so a superseded
// build (another generation) or a paused one never replaces what the entry shows. The active
// "index.sqlite3" is untouched until the swap.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "features/search_index/index_state.hpp"

namespace mivora {

inline constexpr const char* kIndexSchemaBatch =
    "PRAGMA journal_mode = DELETE;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "CREATE TABLE index_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE indexed_files (id INTEGER PRIMARY KEY, relative_path TEXT UNIQUE NOT NULL, size INTEGER NOT NULL,"
    " modified_ns INTEGER NOT NULL, encoding TEXT, status TEXT NOT NULL CHECK(status IN ('indexed', 'skipped')),"
    " indexed_at INTEGER NOT NULL);"
    "CREATE VIRTUAL TABLE content_fts USING fts5(content, content='', contentless_delete=1, tokenize='trigram');";

// An open SQLite connection that closes itself.
struct IndexConnection {
    sqlite3* db = nullptr;
    IndexConnection() = default;
    explicit IndexConnection(sqlite3* d) : db(d) {}
    IndexConnection(IndexConnection&& o) noexcept : db(std::exchange(o.db, nullptr)) {}
    IndexConnection& operator=(IndexConnection&& o) noexcept {
        std::swap(db, o.db);
        return *this;
    }
    ~IndexConnection() {
        if (db) sqlite3_close_v2(db);
    }
};
Result<IndexConnection> open_index_database(const std::filesystem::path& path, bool read_only);

std::optional<std::string> read_index_meta_value(sqlite3* db, const std::string& key);
void write_index_last_used(const std::filesystem::path& folder);

struct IntegrityVerdict {
    enum Kind { healthy, corrupt, error } kind = healthy;
    std::string text;
};
IntegrityVerdict check_index_integrity(const std::filesystem::path& path);
// Nothing when no file is there; else the path it was moved to, or an error text.
Result<std::optional<std::filesystem::path>> isolate_corrupt_index(const std::filesystem::path& path);

void publish_index_status(const IndexHost& host, RuntimeMap& runtime, const std::string& key, std::uint64_t generation,
                          const ProjectSearchIndexStatus& status);
bool wait_while_index_paused(const std::atomic<bool>& pause, const std::atomic<bool>& stop);

struct IndexBuildInputs {
    IndexHost host;
    SearchIndexState state;
    IndexProject project;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> pause;
};
// Success also when stopped (the caller tells them apart by the stop flag).
Unit build_project_index(const IndexBuildInputs& inputs);

}  // namespace mivora

#include "database/database.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "database/schema.hpp"
#include "database/statement.hpp"

namespace mivora {
namespace {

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

}  // namespace

Database::~Database() { sqlite3_close_v2(conn_); }

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir) {
    if (auto made = create_private_dir(data_dir, 0700); !made) return fail_with("无法创建应用数据目录: ", made.error());

    const std::filesystem::path file = data_dir / kDatabaseFileName;
    sqlite3* raw = nullptr;
    // Our own lock serialises every use; the full mutex only guards against a stray unlocked call.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    OwnedConnection conn(raw);
    if (rc != SQLITE_OK) return fail_with("无法打开设置数据库: ", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));

    if (auto r = enable_wal(conn.get()); !r) return fail_with("无法启用 SQLite WAL 模式: ", r.error());
    if (auto r = enable_foreign_keys(conn.get()); !r) return fail_with("无法启用 SQLite foreign_keys: ", r.error());
    if (auto r = apply_schema_steps(conn.get()); !r) return fail(r.error());

    return std::make_shared<Database>(conn.release());
}

Result<std::shared_ptr<Database>> open_app_database() {
    auto dir = app_data_dir();
    if (!dir) return fail_with("无法获取应用数据目录: ", dir.error());
    return open_database(*dir);
}

}  // namespace mivora

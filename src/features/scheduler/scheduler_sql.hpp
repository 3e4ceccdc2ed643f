/*
 * RAII wrappers for one prepared SQLite statement and one write transaction, used by the
 * scheduler's SQL. Statement keeps a failed prepare as a null handle, so binds become no-ops and
 * step reports SQLITE_MISUSE instead of touching a null statement. Callers check ok() and error()
 * afterwards. Transaction opens with BEGIN IMMEDIATE and rolls back in its destructor unless
 * commit() succeeded.
 */
#pragma once
// Small statement and transaction holders for the scheduler's SQL (the caller holds the lock).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora::scheduler {

class Statement {
public:
    Statement(sqlite3* conn, std::string_view sql) : conn_(conn) {
        // The SQL length is passed explicitly, so the string_view does not need a terminating NUL.
        if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(conn);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    // After a failed prepare this returns the message saved at that moment, since later calls on
    // the connection may overwrite sqlite3_errmsg. Otherwise it returns the connection's current
    // message.
    std::string error() const { return stmt_ || error_.empty() ? std::string(sqlite3_errmsg(conn_)) : error_; }

    void bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may be destroyed right after
        // binding.
        if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const char* v) { bind(i, std::string_view(v)); }
    void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
    void bind(int i, std::int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    }
    void bind(int i, const std::optional<std::int64_t>& v) {
        if (!stmt_) return;
        // An empty optional binds SQL NULL rather than a default value.
        if (v) sqlite3_bind_int64(stmt_, i, *v);
        else sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, const std::optional<std::string>& v) {
        if (!stmt_) return;
        if (v) bind(i, std::string_view(*v));
        else sqlite3_bind_null(stmt_, i);
    }
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    std::string text(int column) const {
        // The text is fetched before the byte count, following SQLite's required order. Using the
        // byte count keeps embedded NULs. A NULL column gives "" of length 0.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3* conn_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// BEGIN IMMEDIATE; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* conn) : conn_(conn) {
        char* message = nullptr;
        // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than
        // partway through the transaction's statements.
        if (sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, &message) != SQLITE_OK) {
            error_ = message ? message : sqlite3_errmsg(conn);
            sqlite3_free(message);
        } else {
            open_ = true;
        }
    }
    ~Transaction() {
        // Any early return before commit(), or a commit that failed, leaves open_ true, so the
        // work is undone here.
        if (open_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool ok() const { return open_; }
    const std::string& error() const { return error_; }
    Unit commit() {
        char* message = nullptr;
        if (sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(conn_);
            sqlite3_free(message);
            return fail(text);
        }
        // open_ is cleared only after COMMIT succeeds. On failure the destructor still rolls back.
        open_ = false;
        return {};
    }

private:
    sqlite3* conn_;
    bool open_ = false;
    std::string error_;
};

}  // namespace mivora::scheduler

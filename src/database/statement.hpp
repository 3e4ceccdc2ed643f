#pragma once
// A prepared statement that finalizes itself. Used by the database module for its few statements;
// the caller holds the Database lock for as long as the statement lives.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(stmt_);
            stmt_ = other.stmt_;
            other.stmt_ = nullptr;
        }
        return *this;
    }
    ~Statement() { sqlite3_finalize(stmt_); }

    // Prepares exactly one statement; the error is SQLite's message.
    static Result<Statement> prepare(sqlite3* conn, std::string_view sql) {
        Statement s;
        if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(conn));
        if (s.stmt_ == nullptr) return fail("empty SQL statement");
        return s;
    }

    Unit bind(int index, std::string_view text) {
        return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    Unit bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    }

    // Runs the statement to its end, ignoring any rows.
    Unit run() {
        for (;;) {
            auto more = step();
            if (!more) return fail(more.error());
            if (!*more) return {};
        }
    }

    sqlite3_stmt* get() const { return stmt_; }

private:
    Unit check(int rc) {
        if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
        return {};
    }

    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace mivora

#pragma once
// A prepared statement that finalizes itself. Used by the database module for its few statements;
// the caller holds the Database lock for as long as the statement lives.
//
// Statements run often (every settings key is one) come from the connection's own cache: prepared
// once, kept until the connection closes, and reset with their bindings cleared when the holder
// lets go.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace mivora {

namespace statement_detail {

// One connection's prepared statements by their SQL; it lives in the connection's client data, so
// SQLite hands it back for finalizing when the connection closes.
struct StatementCache {
    struct Slot {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    std::unordered_map<std::string, std::unique_ptr<Slot>> slots;

    ~StatementCache() {
        for (auto& [sql, slot] : slots) sqlite3_finalize(slot->stmt);
    }

    static StatementCache& of(sqlite3* conn) {
        static constexpr const char* kName = "mivora.statement-cache";
        if (auto* cache = static_cast<StatementCache*>(sqlite3_get_clientdata(conn, kName))) return *cache;
        auto* cache = new StatementCache;
        sqlite3_set_clientdata(conn, kName, cache, [](void* p) { delete static_cast<StatementCache*>(p); });
        return *cache;
    }
};

}  // namespace statement_detail

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), slot_(other.slot_) {
        other.stmt_ = nullptr;
        other.slot_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            let_go();
            stmt_ = other.stmt_;
            slot_ = other.slot_;
            other.stmt_ = nullptr;
            other.slot_ = nullptr;
        }
        return *this;
    }
    ~Statement() { let_go(); }

    // Prepares exactly one statement; the error is SQLite's message.
    static Result<Statement> prepare(sqlite3* conn, std::string_view sql) {
        Statement s;
        if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(conn));
        if (s.stmt_ == nullptr) return fail("empty SQL statement");
        return s;
    }

    // The connection's cached statement for `sql`, prepared on first use. While one holder has it,
    // another gets a fresh statement of its own.
    static Result<Statement> cached(sqlite3* conn, std::string_view sql) {
        auto& slots = statement_detail::StatementCache::of(conn).slots;
        auto it = slots.find(std::string(sql));
        if (it != slots.end() && it->second->in_use) return prepare(conn, sql);
        if (it == slots.end()) {
            auto fresh = prepare(conn, sql);
            if (!fresh) return fresh;
            auto slot = std::make_unique<statement_detail::StatementCache::Slot>();
            slot->stmt = fresh->stmt_;
            fresh->stmt_ = nullptr;
            it = slots.emplace(std::string(sql), std::move(slot)).first;
        }
        Statement s;
        s.stmt_ = it->second->stmt;
        s.slot_ = it->second.get();
        s.slot_->in_use = true;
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

    // A cached statement goes back to its slot ready for the next holder; any other is finalized.
    void let_go() {
        if (slot_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            slot_->in_use = false;
        } else {
            sqlite3_finalize(stmt_);
        }
        stmt_ = nullptr;
        slot_ = nullptr;
    }

    sqlite3_stmt* stmt_ = nullptr;
    statement_detail::StatementCache::Slot* slot_ = nullptr;
};

}  // namespace mivora

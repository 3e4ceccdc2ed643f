#pragma once
// One write transaction on a connection whose Database lock the caller holds:
//
//     auto tx = Transaction::begin(conn.get());
//     if (!tx) return fail(...);
//     ... statements ...
//     return tx->commit();        // leaving the scope without commit() rolls everything back
//
// BEGIN IMMEDIATE takes the write lock at once, so a save never finds halfway through that another
// process holds the file. After a failed COMMIT (a full disk, an I/O error) the transaction is rolled
// back here as well, so a save either lands whole or leaves every row as it was.
#include <sqlite3.h>

#include <string>

#include "core/result.hpp"
#include "database/statement.hpp"

namespace mivora {

class Transaction {
public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    // The error is SQLite's message.
    static Result<Transaction> begin(sqlite3* conn) {
        if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) return fail(std::move(r.error()));
        return Transaction(conn);
    }

    // The error is SQLite's message; nothing of the transaction remains then.
    Unit commit() {
        if (conn_ == nullptr) return fail("the transaction has already ended");
        auto done = exec(conn_, "COMMIT");
        if (!done) rollback();
        conn_ = nullptr;
        return done;
    }

private:
    explicit Transaction(sqlite3* conn) noexcept : conn_(conn) {}

    static Unit exec(sqlite3* conn, const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(conn, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string cause = message ? message : sqlite3_errmsg(conn);
            sqlite3_free(message);
            return fail(std::move(cause));
        }
        return {};
    }

    // SQLite may already have rolled back on its own (it does after some I/O errors).
    void rollback() noexcept {
        if (conn_ != nullptr && sqlite3_get_autocommit(conn_) == 0) (void)exec(conn_, "ROLLBACK");
        conn_ = nullptr;
    }

    sqlite3* conn_;
};

// A read transaction for a run of reads (the caller holds the Database lock for its lifetime):
// they share one snapshot and take the file's shared locks once instead of once per statement. It
// ends when the scope does. Inside an open transaction, or when BEGIN fails, it does nothing and the
// reads run as they would without it.
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite3* conn) {
        if (sqlite3_get_autocommit(conn) == 0) return;
        auto begin = Statement::cached(conn, "BEGIN");
        if (begin && begin->run()) conn_ = conn;
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot() {
        if (conn_ == nullptr || sqlite3_get_autocommit(conn_) != 0) return;
        auto end = Statement::cached(conn_, "COMMIT");
        if (!end || !end->run()) (void)sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* conn_ = nullptr;
};

}  // namespace mivora

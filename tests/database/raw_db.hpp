#pragma once
// Direct SQLite access for building fixture files and looking at what the module left behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Checks a Result and shows its error text when it failed.
#define ASSERT_SUCCEEDS(expr)                              \
    do {                                                   \
        auto&& succeeds_result_ = (expr);                  \
        ASSERT_TRUE(succeeds_result_.has_value()) << succeeds_result_.error(); \
    } while (0)

namespace mivora::testing {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(conn_);
        // Fixture files need no durability; skipping fsync keeps the many small commits quick.
        exec("PRAGMA synchronous = OFF");
    }
    ~RawDb() { sqlite3_close_v2(conn_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() const { return conn_; }

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << "\n" << sql;
        sqlite3_free(message);
    }

    // Every row of a query, each column as text (NULL as "<null>").
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(conn_) << "\n" << sql;
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "<null>");
            }
            out.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(conn_) << "\n" << sql;
        sqlite3_finalize(stmt);
        return out;
    }

    std::string scalar(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty() || r.front().empty()) {
            ADD_FAILURE() << "no value from " << sql;
            return {};
        }
        return r.front().front();
    }

    int user_version() { return std::stoi(scalar("PRAGMA user_version")); }

    // Names of our own tables or indexes (SQLite's automatic indexes left out), sorted.
    std::vector<std::string> names(std::string_view type) {
        std::vector<std::string> out;
        for (auto& row : rows("SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
                              "' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
            out.push_back(row.front());
        return out;
    }

    bool has_table(std::string_view name) {
        for (auto& n : names("table"))
            if (n == name) return true;
        return false;
    }

    // The whole layout as SQLite keeps it, to compare two files.
    std::vector<std::vector<std::string>> layout() {
        return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    }

    std::map<std::string, std::string> settings() {
        std::map<std::string, std::string> out;
        for (auto& row : rows("SELECT key, value FROM app_settings")) out.emplace(row[0], row[1]);
        return out;
    }

    std::optional<std::string> stored_value(std::string_view key) {
        auto all = settings();
        auto it = all.find(std::string(key));
        if (it == all.end()) return std::nullopt;
        return it->second;
    }

    // Inserts (or replaces) a row with the given stored text, bound as a parameter.
    void store(std::string_view key, std::string_view text, std::int64_t updated_at_ms = 1) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn_,
                                     "INSERT OR REPLACE INTO app_settings (key, value, updated_at_ms) VALUES (?1, ?2, ?3)",
                                     -1, &stmt, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(conn_);
        sqlite3_bind_text64(stmt, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_text64(stmt, 2, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_int64(stmt, 3, updated_at_ms);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(conn_);
        sqlite3_finalize(stmt);
    }

private:
    sqlite3* conn_ = nullptr;
};

}  // namespace mivora::testing

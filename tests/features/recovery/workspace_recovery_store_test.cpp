// Workspace recovery records in a real database: the project key, the record check, the size limit,
// the upsert and every way a stored row reads as null.
#include "features/recovery/workspace_recovery_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/statement.hpp"
#include "features/recovery/project_key.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

TEST(RecoveryProjectKey, InvalidPaths) {
    const std::string invalid = "WORKSPACE_RECOVERY_INVALID:invalid project path";
    // Refused: empty, relative and dot-relative paths, drive-letter forms, a path with an embedded
    // NUL (the explicit length keeps the NUL in the string), and a path of 1 + 8,192 = 8,193
    // bytes.
    for (std::string bad : {std::string(), std::string("relative/dir"), std::string("./x"), std::string("C:\\work"),
                            std::string("C:"), std::string("/with\0nul", 9), "/" + std::string(8192, 'a')}) {
        auto key = validate_recovery_project_path(bad);
        ASSERT_FALSE(key.has_value()) << bad;
        EXPECT_EQ(key.error(), invalid);
    }
    // 8,192 bytes is still a path; one that does not exist is its own key.
    const std::string longest = "/" + std::string(8191, 'a');
    // 1 + 8,191 = 8,192 bytes is accepted, and since no such folder exists it comes back
    // unchanged.
    EXPECT_EQ(validate_recovery_project_path(longest), longest);
}

TEST(RecoveryProjectKey, ExistingFolderHasOneKeyMissingFolderKeepsItsSpelling) {
    TempDir temp;
    const fs::path project = temp.path() / "Project";
    fs::create_directories(project / "sub");
    fs::create_directory_symlink(project, temp.path() / "link");
    const std::string canonical = fs::canonical(project).string();
    // Trailing slashes, "." and ".." segments and a symlink to the folder all resolve to the one
    // canonical key.
    for (std::string spelling : {project.string(), project.string() + "/", project.string() + "//",
                                 (temp.path() / "." / "Project").string(), (project / "sub" / "..").string(),
                                 (temp.path() / "link").string()})
        EXPECT_EQ(validate_recovery_project_path(spelling), canonical) << spelling;
    // Keys are exact: another letter case is another folder.
    const std::string lower = (temp.path() / "project").string();
    EXPECT_EQ(validate_recovery_project_path(lower), lower);
    const std::string gone = (temp.path() / "gone").string();
    // A missing folder is not normalised at all, so "gone/" and "gone" are two different keys.
    EXPECT_EQ(validate_recovery_project_path(gone + "/"), gone + "/");
    EXPECT_EQ(validate_recovery_project_path(gone), gone);
}

// The helpers read and write the workspace_recovery table with plain SQL, so tests can see exactly
// what was stored and plant rows the store functions would never write.
class WorkspaceRecoveryStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(temp.path() / "data");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db = *opened;
        fs::create_directories(temp.path() / "proj");
        project = fs::canonical(temp.path() / "proj").string();
    }

    json record(const std::string& path, json extra = json::object()) {
        json r = {{"version", 1}, {"projectPath", path}, {"sessions", json::array({{{"id", "s1"}}})},
                  {"workspace", {{"tabs", json::array()}}}, {"updatedAt", 1700000000123}};
        // update replaces top-level members, so a case can override version or updatedAt, or add a
        // padding member.
        r.update(extra);
        return r;
    }

    void sql(const std::string& text) {
        auto conn = db->lock();
        char* message = nullptr;
        // sqlite3_exec runs the whole text while the connection lock is held.
        ASSERT_EQ(sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    }

    struct Row {
        std::string payload;
        std::int64_t updated_at_ms;
    };
    std::vector<Row> rows() {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT payload_json, updated_at_ms FROM workspace_recovery");
        std::vector<Row> out;
        while (*stmt->step())
            out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)),
                           sqlite3_column_int64(stmt->get(), 1)});
        return out;
    }

    // INSERT OR REPLACE with positional values writes key, payload and an updated_at of 0,
    // replacing any earlier row for the same key, so each case below starts from a single planted
    // row.
    void put_row(const std::string& key, const std::string& payload) {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(),
                                       "INSERT OR REPLACE INTO workspace_recovery VALUES (?1, ?2, 0)");
        ASSERT_TRUE(stmt->bind(1, key).has_value());
        ASSERT_TRUE(stmt->bind(2, payload).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }

    TempDir temp;
    std::shared_ptr<Database> db;
    std::string project;
};

TEST_F(WorkspaceRecoveryStore, RoundTripUnderAnotherSpellingKeepsUnknownMembers) {
    // The projectPath inside the record is also spelled with a trailing slash; it passes the
    // folder check, so that member is resolved the same way as the key.
    json saved = record(project + "/", {{"activePane", "p2"}, {"zoom", 1.25}, {"nested", {{"deep", {1, 2, {{"x", nullptr}}}}}}});
    ASSERT_TRUE(store_workspace_recovery_payload(*db, project + "//", saved).has_value());
    // Saved under "//" and loaded under "/./proj": three spellings, one key, and the stored text
    // is exactly the dump of what was saved.
    auto loaded = load_workspace_recovery_payload(*db, temp.path().string() + "/./proj");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, saved);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].payload, saved.dump());
}

TEST_F(WorkspaceRecoveryStore, UnsupportedRecords) {
    fs::create_directories(temp.path() / "other");
    struct Case {
        std::string what;
        json payload;
    };
    auto without = [&](const char* key) {
        json r = record(project);
        r.erase(key);
        return r;
    };
    const std::vector<Case> cases = {
        {"version 2", record(project, {{"version", 2}})},
        {"version 1.0", record(project, {{"version", 1.0}})},
        {"version string", record(project, {{"version", "1"}})},
        {"no version", without("version")},
        {"other folder", record((temp.path() / "other").string())},
        {"relative projectPath", record("proj")},
        {"projectPath number", record(project, {{"projectPath", 7}})},
        {"sessions object", record(project, {{"sessions", json::object()}})},
        {"workspace array", record(project, {{"workspace", json::array()}})},
        {"no updatedAt", without("updatedAt")},
        {"updatedAt string", record(project, {{"updatedAt", "now"}})},
        {"not an object", json::array({1, 2})},
    };
    // Each case fails both the check and the save with the same message, and no row is ever
    // written.
    for (const auto& c : cases) {
        EXPECT_FALSE(is_supported_workspace_payload(c.payload, project)) << c.what;
        auto saved = store_workspace_recovery_payload(*db, project, c.payload);
        ASSERT_FALSE(saved.has_value()) << c.what;
        EXPECT_EQ(saved.error(), "WORKSPACE_RECOVERY_INVALID:unsupported workspace payload") << c.what;
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(WorkspaceRecoveryStore, InvalidPathFailsASaveAndReadsAsNull) {
    // An unusable path fails a save but makes a load succeed with no record, matching the read
    // command answering null.
    for (std::string bad : {std::string(), std::string("proj"), std::string("C:"), std::string("/a\0b", 4)}) {
        EXPECT_EQ(store_workspace_recovery_payload(*db, bad, record(project)).error(),
                  "WORKSPACE_RECOVERY_INVALID:invalid project path");
        auto loaded = load_workspace_recovery_payload(*db, bad);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
    }
}

TEST_F(WorkspaceRecoveryStore, SizeLimitIsExactlyFourMebibytes) {
    json r = record(project, {{"pad", ""}});
    // base is the dump size with an empty pad; adding kMaxWorkspaceRecoveryBytes − base copies of
    // 'p', which needs no escaping, makes the dump exactly the limit.
    const std::size_t base = r.dump().size();
    r["pad"] = std::string(kMaxWorkspaceRecoveryBytes - base, 'p');
    ASSERT_EQ(r.dump().size(), kMaxWorkspaceRecoveryBytes);
    ASSERT_TRUE(store_workspace_recovery_payload(*db, project, r).has_value());
    auto loaded = load_workspace_recovery_payload(*db, project);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, r);

    json over = r;
    // One byte more is refused as too large, and the row saved just before is left as it was.
    over["pad"] = over["pad"].get<std::string>() + "p";
    EXPECT_EQ(store_workspace_recovery_payload(*db, project, over).error(),
              "WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit");
    EXPECT_EQ(rows()[0].payload.size(), kMaxWorkspaceRecoveryBytes);  // the earlier record stays
}

TEST_F(WorkspaceRecoveryStore, UpsertKeepsOneRowAndTakesUpdatedAt) {
    struct Case {
        json updated_at;
        std::int64_t stored;
    };
    // The column takes updatedAt only when it is an integer that fits in int64; 2^63, 1.5 and 1e30
    // store 0, while the payload keeps the value exactly as sent.
    const std::vector<Case> cases = {
        {1700000000999, 1700000000999},
        {-5, -5},
        {9223372036854775807ull, 9223372036854775807ll},
        {9223372036854775808ull, 0},
        {1.5, 0},
        {1e30, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_workspace_recovery_payload(*db, project, record(project, {{"updatedAt", c.updated_at}})).has_value());
        auto all = rows();
        // Repeated saves for the same project replace its row, so there is only ever one.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].updated_at_ms, c.stored) << c.updated_at.dump();
        EXPECT_EQ(json::parse(all[0].payload)["updatedAt"], c.updated_at);
    }
}

TEST_F(WorkspaceRecoveryStore, StoredRowsThatReadAsNull) {
    fs::create_directories(temp.path() / "other");
    const std::string other = fs::canonical(temp.path() / "other").string();
    struct Case {
        std::string what;
        std::string payload;
    };
    // Each planted row makes a load succeed with no record instead of failing: broken JSON, text
    // after the value, a record naming another folder, an unsupported version, nesting 200 levels
    // deep, and a record over the limit.
    const std::vector<Case> cases = {
        {"invalid JSON", "{\"version\":1,"},
        {"text after the value", record(project).dump() + " x"},
        {"record of another project", record(other).dump()},
        {"version 2", record(project, {{"version", 2}}).dump()},
        {"nested too deep", std::string(200, '[') + std::string(200, ']')},
        {"oversized", record(project, {{"pad", std::string(kMaxWorkspaceRecoveryBytes, 'p')}}).dump()},
    };
    for (const auto& c : cases) {
        put_row(project, c.payload);
        auto loaded = load_workspace_recovery_payload(*db, project);
        ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error();
        EXPECT_FALSE(loaded->has_value()) << c.what;
    }
    // Never saved.
    auto none = load_workspace_recovery_payload(*db, other);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// After each save the table holds at most its row count and its total of JSON bytes; the least
// recently updated other records go first, and the record just saved always stays.
TEST_F(WorkspaceRecoveryStore, TheTableKeepsItsBudgetDroppingTheLeastRecentlyUpdatedFirst) {
    // Names are zero-padded (p000, p001, …) so that ordering by project_path matches numeric
    // order.
    auto path_of = [&](std::size_t i) { return (temp.path() / fmt::format("p{:03}", i)).string(); };
    auto stored_keys = [&] {
        auto conn = db->lock();
        auto stmt = Statement::prepare(conn.get(), "SELECT project_path FROM workspace_recovery ORDER BY project_path");
        std::vector<std::string> out;
        while (*stmt->step()) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
        return out;
    };
    struct Case {
        std::string what;
        std::size_t records;
        std::size_t pad;   // bytes of padding in each record
        std::size_t kept;  // the newest this many stay
    };
    // 512 bytes are left for the other members, so each padded record stays below the per-record
    // limit while filling most of it.
    const std::size_t full = kMaxWorkspaceRecoveryBytes - 512;  // a record near the largest size
    const std::vector<Case> cases = {
        {"by count", kMaxWorkspaceRecoveryRows + 3, 0, kMaxWorkspaceRecoveryRows},
        {"by size", kMaxWorkspaceRecoveryTotalBytes / kMaxWorkspaceRecoveryBytes + 3, full,
         kMaxWorkspaceRecoveryTotalBytes / kMaxWorkspaceRecoveryBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM workspace_recovery");
        // Saved newest first, so that the order of saving is not the order of updatedAt.
        for (std::size_t i = c.records; i-- > 0;) {
            const json r = record(path_of(i), {{"updatedAt", 1'000 + i}, {"pad", std::string(c.pad, 'p')}});
            ASSERT_TRUE(store_workspace_recovery_payload(*db, path_of(i), r).has_value()) << i;
        }
        // The last save is the oldest record: it stays; the others above budget went oldest first.
        std::vector<std::string> expected{path_of(0)};
        // Worked for the count case with a row limit of N: N + 3 records are saved, so this loop
        // starts at index N + 3 − N + 1 = 4 and adds indexes 4 to N + 2, which is N − 1 keys;
        // together with p000 that makes N.
        for (std::size_t i = c.records - c.kept + 1; i < c.records; ++i) expected.push_back(path_of(i));
        EXPECT_EQ(stored_keys(), expected);
        auto oldest = load_workspace_recovery_payload(*db, path_of(0));
        ASSERT_TRUE(oldest.has_value() && oldest->has_value());
    }
    // The file does not grow with the number of records saved: what was deleted is used again.
    std::uintmax_t size = 0;
    for (const char* name : {"mivora.db", "mivora.db-wal"}) {
        std::error_code ec;
        // A missing WAL file only sets ec, and is counted as zero bytes.
        const auto bytes = fs::file_size(temp.path() / "data" / name, ec);
        if (!ec) size += bytes;
    }
    // The bound allows the budget plus four records' worth of slack, far below what every record
    // saved across both cases would take if deleted space were not reused.
    EXPECT_LT(size, kMaxWorkspaceRecoveryTotalBytes + 4 * kMaxWorkspaceRecoveryBytes);
}

TEST_F(WorkspaceRecoveryStore, DatabaseErrorsCarryTheirLabels) {
    // With the table dropped, both calls fail, and each message is an operation label followed by
    // SQLite's own error text.
    sql("DROP TABLE workspace_recovery");
    EXPECT_EQ(store_workspace_recovery_payload(*db, project, record(project)).error(),
              "保存工作区恢复数据失败: no such table: workspace_recovery");
    EXPECT_EQ(load_workspace_recovery_payload(*db, project).error(),
              "读取工作区恢复数据失败: no such table: workspace_recovery");
}

}  // namespace
}  // namespace mivora::testing

// Terminal recovery snapshots on disk: names, the folder's checks, the record's limits, reads of
// damaged files, and the budget pass over the folder.
#include "features/recovery/terminal_recovery_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "features/recovery/snapshot_files.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the terminal recovery store against a real data folder in a temp directory. Saving
// encodes a snapshot and writes it inside data/workspace-recovery as a file named from the project
// and session id, and loading reads that file back. A budget pass deletes older snapshot files
// when the folder holds too much. Refused saves must leave the folder uncreated, while loads with
// bad ids, bad paths or damaged files give an empty result rather than an error. The budget tests
// plant sparse files with chosen sizes and modification times, so large totals cost no disk space
// and the order of deletion is fixed.
json snapshot_value(std::string data = "screen", json extra = json::object()) {
    json v = {{"version", 1}, {"data", std::move(data)}, {"cols", 80}, {"rows", 24}, {"viewportY", 0}};
    v.update(extra);
    return v;
}

// A sparse file of `size` bytes whose last write time is `seconds` after the epoch.
void sparse_file(const fs::path& path, std::uint64_t size, std::time_t seconds) {
    // O_TRUNC lets a later call reset an existing file to a new size, which the budget tests use
    // to grow the target in place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Extending with ftruncate leaves the file sparse, so a 500 MiB file takes no real space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // Sets access and modification time to the same second. The budget tests rely on these times
    // to decide which file is oldest.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string hex_name(char digit) {
    // 64 copies of one character plus ".json" gives names shaped like real snapshot names, which
    // the budget pass counts.
    std::string name(64, digit);
    name += ".json";
    return name;
}

class TerminalRecoveryStore : public ::testing::Test {
protected:
    void SetUp() override {
        data = temp.path() / "data";
        fs::create_directories(data);
        fs::create_directories(temp.path() / "proj");
        project = (temp.path() / "proj").string();
    }

    fs::path folder() const { return data / "workspace-recovery"; }

    std::optional<RunnerOutputSnapshot> read(const std::string& path, const std::string& id) {
        auto loaded = load_terminal_recovery_snapshot(data, path, id);
        // A load that merely finds nothing still succeeds. Only a failure, such as an unusable
        // folder, makes this expectation fail.
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        // Flattens the result to the inner optional, or to nothing on error.
        return loaded ? *loaded : std::nullopt;
    }

    // Valid ids only; the value is the snapshot's file name within folder().
    std::string file_of(const std::string& id) { return *validate_recovery_session_id(project, id); }

    TempDir temp;
    fs::path data;
    std::string project;
};

TEST_F(TerminalRecoveryStore, SessionIdAndProjectChecks) {
    // The bad ids are empty, 129 characters, a dot, a slash, a space and a non-ASCII letter; "ü"
    // is two bytes, neither of them an ASCII letter or digit.
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                            std::string("a b"), std::string("ü")}) {
        EXPECT_EQ(store_terminal_recovery_snapshot(data, project, bad, snapshot_value()).error(),
                  "WORKSPACE_RECOVERY_INVALID:invalid session id");
        // The load side reports each of these as no snapshot rather than as an error.
        EXPECT_FALSE(read(project, bad).has_value());
    }
    // The session id is checked before the path.
    EXPECT_EQ(validate_recovery_session_id("relative", "a.b").error(), "WORKSPACE_RECOVERY_INVALID:invalid session id");
    EXPECT_EQ(store_terminal_recovery_snapshot(data, "relative", "ok", snapshot_value()).error(),
              "WORKSPACE_RECOVERY_INVALID:invalid project path");
    EXPECT_FALSE(read("relative", "ok").has_value());
    // None of the refused calls created the recovery folder.
    EXPECT_FALSE(fs::exists(folder()));

    const std::string longest(128, 'x');
    // 128 characters is the longest id accepted.
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project, longest, snapshot_value()).has_value());
    EXPECT_TRUE(read(project, longest).has_value());
    // The name hashes the project key, a zero byte and the id.
    EXPECT_EQ(validate_recovery_session_id("/srv/project", "term-1"),
              "a41d56896ff343c758be21a1b7e1f3bcf16057807c756863243ef23bec23ec8e.json");
}

TEST_F(TerminalRecoveryStore, SavedSnapshotIsTheWrittenFormUnderItsProject) {
    // file_of below uses the project without the trailing slash and still finds this file, so the
    // slash does not change the name.
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project + "/", "s1", snapshot_value("héllo\n")).has_value());
    const fs::path file = folder() / file_of("s1");
    // The written form has no scrollback key when the value is absent and writes selection as
    // null. "\n" is escaped, and the accented letter is kept as raw UTF-8.
    EXPECT_EQ(file_text(file), R"({"version":1,"data":"héllo\n","cols":80,"rows":24,"viewportY":0,"selection":null})");
    struct stat st{};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The folder is created owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto back = read(project, "s1");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, "héllo\n");
    EXPECT_FALSE(back->scrollback.has_value());
    EXPECT_FALSE(back->selection.has_value());

    // The same id in another project is another file.
    fs::create_directories(temp.path() / "other");
    const std::string other = (temp.path() / "other").string();
    // Nothing is found in the other project before it saves, even though "s1" exists for the first
    // project.
    EXPECT_FALSE(read(other, "s1").has_value());
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, other, "s1", snapshot_value("other")).has_value());
    EXPECT_EQ(read(project, "s1")->data, "héllo\n");
    EXPECT_EQ(read(other, "s1")->data, "other");

    // A second save for the terminal replaces its file.
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project, "s1",
                                                 snapshot_value("new", {{"scrollback", 10}, {"selection", {0, 1, 2, 3}}}))
                    .has_value());
    EXPECT_EQ(file_text(file),
              R"({"version":1,"data":"new","cols":80,"rows":24,"viewportY":0,"scrollback":10,)"
              R"("selection":{"startColumn":0,"startRow":1,"endColumn":2,"endRow":3}})");
    // There are two files, one per project; the second save for the first project overwrote its
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
}

TEST_F(TerminalRecoveryStore, RecordChecks) {
    struct Case {
        std::string what;
        json value;
        std::string error;
    };
    // Problems of shape give "invalid", range problems give "unsupported", and size problems give
    // the TOO_LARGE code.
    const std::string invalid = "WORKSPACE_RECOVERY_INVALID:invalid terminal snapshot";
    const std::string unsupported = "WORKSPACE_RECOVERY_INVALID:unsupported terminal snapshot";
    const std::vector<Case> cases = {
        {"extra key", snapshot_value("x", {{"theme", "dark"}}), invalid},
        {"selection with a fifth key",
         snapshot_value("x", {{"selection", {{"startColumn", 0}, {"startRow", 0}, {"endColumn", 0}, {"endRow", 0}, {"z", 0}}}}),
         invalid},
        {"not an object", json("screen"), invalid},
        {"rows not a number", snapshot_value("x", {{"rows", "24"}}), invalid},
        {"cols 1", snapshot_value("x", {{"cols", 1}}), unsupported},
        {"rows 0", snapshot_value("x", {{"rows", 0}}), unsupported},
        {"version 2", snapshot_value("x", {{"version", 2}}), unsupported},
        {"4096 x 257", snapshot_value("x", {{"cols", 4096}, {"rows", 257}}), unsupported},
        {"scrollback 50001", snapshot_value("x", {{"scrollback", 50001}}), unsupported},
        {"data over 8 MiB", snapshot_value(std::string(8'388'609, 'd')), "WORKSPACE_RECOVERY_TOO_LARGE:terminal exceeds 8 MiB"},
        {"data of exactly 8 MiB", snapshot_value(std::string(8'388'608, 'd')),
         "WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit"},
        {"escapes past the limit", snapshot_value(std::string(2'000'000, '\x01')),
         "WORKSPACE_RECOVERY_TOO_LARGE:recovery JSON exceeds limit"},
        {"out of range and over 8 MiB", snapshot_value(std::string(8'388'609, 'd'), {{"cols", 1}}), unsupported},
    };
    for (const auto& c : cases) {
        auto saved = store_terminal_recovery_snapshot(data, project, "s", c.value);
        ASSERT_FALSE(saved.has_value()) << c.what;
        EXPECT_EQ(saved.error(), c.error) << c.what;
    }
    // Every refusal came before the folder was made.
    EXPECT_FALSE(fs::exists(folder()));

    // All of these are accepted: the 4096×256 and scrollback 50000 boundaries, explicit nulls for
    // both optional fields, and the seven-element array form, whose 2×1 terminal is the smallest
    // supported size.
    for (json ok : {snapshot_value("x", {{"cols", 4096}, {"rows", 256}}), snapshot_value("x", {{"scrollback", 50000}}),
                    snapshot_value("x", {{"scrollback", nullptr}, {"selection", nullptr}}),
                    json::array({1, "x", 2, 1, 5, nullptr, nullptr})})
        EXPECT_TRUE(store_terminal_recovery_snapshot(data, project, "s", ok).has_value()) << ok.dump();
}

TEST_F(TerminalRecoveryStore, FolderMustBeARealDirectoryInsideTheDataFolder) {
    const std::string not_regular = "snapshot directory is not a regular directory";
    fs::create_directories(temp.path() / "elsewhere");
    // The recovery folder is made a link to a directory outside the data folder.
    fs::create_directory_symlink(temp.path() / "elsewhere", folder());
    EXPECT_EQ(store_terminal_recovery_snapshot(data, project, "s", snapshot_value()).error(), not_regular);
    EXPECT_EQ(load_terminal_recovery_snapshot(data, project, "s").error(), not_regular);
    // Neither call wrote through the link.
    EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));

    fs::remove(folder());
    // A plain file where the folder should be is refused the same way.
    write_text(folder(), "a file");
    EXPECT_EQ(store_terminal_recovery_snapshot(data, project, "s", snapshot_value()).error(), not_regular);
    EXPECT_EQ(load_terminal_recovery_snapshot(data, project, "s").error(), not_regular);

    // Reached through a linked data folder, the folder is still inside it once both are resolved.
    fs::remove(folder());
    fs::create_directory_symlink(data, temp.path() / "data-link");
    // Here the data folder itself is reached through a link, and that is accepted.
    ASSERT_TRUE(store_terminal_recovery_snapshot(temp.path() / "data-link", project, "s", snapshot_value()).has_value());
    // With false, the call reports an empty inner optional when the folder is absent (see
    // ReadBeforeAnySaveCreatesNothing); the outer result fails only on errors.
    auto dir = terminal_recovery_dir(temp.path() / "data-link", false);
    ASSERT_TRUE(dir.has_value() && dir->has_value());
    // The returned path is the resolved one, not the path through data-link.
    EXPECT_EQ(**dir, fs::canonical(folder()));
}

TEST_F(TerminalRecoveryStore, SomethingOtherThanAFileAtTheSnapshotPath) {
    // This first save creates the folder, so the entries planted next have somewhere to go.
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project, "keep", snapshot_value()).has_value());
    const fs::path target = folder() / file_of("s");
    // A directory is placed exactly where the "s" snapshot's file would go.
    fs::create_directory(target);
    EXPECT_EQ(store_terminal_recovery_snapshot(data, project, "s", snapshot_value()).error(),
              "snapshot target is not a regular file");
    EXPECT_FALSE(read(project, "s").has_value());
    fs::remove(target);

    write_text(temp.path() / "outside.json", snapshot_value("outside").dump());
    // The link points to a file holding a valid record. The save refuses to write through it, and
    // the read does not follow it to the outside record.
    fs::create_symlink(temp.path() / "outside.json", target);
    EXPECT_EQ(store_terminal_recovery_snapshot(data, project, "s", snapshot_value()).error(),
              "snapshot target is not a regular file");
    EXPECT_FALSE(read(project, "s").has_value());
    fs::remove(target);

    // The previous entry had to be removed before mkfifo can create one at the same path.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_FALSE(read(project, "s").has_value());  // and does not hang on the FIFO
}

TEST_F(TerminalRecoveryStore, DamagedFilesReadAsNull) {
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project, "s", snapshot_value()).has_value());
    const fs::path file = folder() / file_of("s");
    // The damaged files are a truncated object, a record out of range, one with an extra key, a
    // valid record followed by text, and 300 levels of nesting.
    for (std::string damaged : {std::string("{\"version\":1"), snapshot_value("x", {{"cols", 1}}).dump(),
                                snapshot_value("x", {{"extra", 1}}).dump(), snapshot_value().dump() + "x",
                                std::string(300, '[') + std::string(300, ']')}) {
        write_text(file, damaged);
        // Each damaged file reads as no snapshot, not as an error.
        EXPECT_FALSE(read(project, "s").has_value()) << damaged.substr(0, 60);
    }
    // Grown past 8 MiB by hand (white space after a valid record).
    write_text(file, snapshot_value().dump());
    // 8'388'609 is 8 MiB (8 × 1,048,576) plus one byte, so the read refuses on size alone.
    fs::resize_file(file, 8'388'609);
    EXPECT_FALSE(read(project, "s").has_value());
    // Surrounding white space and an array form are fine; the result is the written form's record.
    write_text(file, "  [1,\"x\",80,24,3,null,null]\n");
    auto back = read(project, "s");
    ASSERT_TRUE(back.has_value());
    // The fifth array element is viewportY.
    EXPECT_EQ(back->viewport_y, 3u);
}

TEST_F(TerminalRecoveryStore, ReadBeforeAnySaveCreatesNothing) {
    EXPECT_FALSE(read(project, "s").has_value());
    EXPECT_FALSE(fs::exists(folder()));
    // The folder does not exist, so the call succeeds with an empty inner optional.
    auto dir = terminal_recovery_dir(data, false);
    ASSERT_TRUE(dir.has_value());
    EXPECT_FALSE(dir->has_value());
}

class TerminalRecoveryBudget : public TerminalRecoveryStore {
protected:
    void SetUp() override {
        TerminalRecoveryStore::SetUp();
        // The folder is pre-created so files can be planted before any save.
        fs::create_directories(folder());
    }
    // symlink_status looks at the entry itself, so a link counts as present regardless of what it
    // points to.
    bool present(const std::string& name) { return fs::exists(fs::symlink_status(folder() / name)); }
};

TEST_F(TerminalRecoveryBudget, DeletesOldestOtherSnapshotsUntilWithinBudget) {
    const std::uint64_t mib = 1 << 20;
    // 60 + 50 + 40 = 150 MiB of counted snapshots, with "a" the oldest at time 1000.
    sparse_file(folder() / hex_name('a'), 60 * mib, 1000);  // oldest
    sparse_file(folder() / hex_name('b'), 50 * mib, 2000);
    sparse_file(folder() / hex_name('C'), 40 * mib, 3000);  // upper-case digits count too
    // Never counted, never deleted: other names, temporary files, folders and links.
    sparse_file(folder() / ".tmpAbC123", 500 * mib, 10);
    sparse_file(folder() / "notes.json", 500 * mib, 10);
    sparse_file(folder() / (std::string(63, 'd') + ".json"), 500 * mib, 10);
    fs::create_directory(folder() / hex_name('e'));
    // The link planted next points outside the folder, at this 500 MiB file.
    sparse_file(temp.path() / "big", 500 * mib, 10);
    fs::create_symlink(temp.path() / "big", folder() / hex_name('f'));

    // The save adds a small file: 150 MiB + a little is over budget; deleting "a" is enough.
    ASSERT_TRUE(store_terminal_recovery_snapshot(data, project, "new", snapshot_value()).has_value());
    // Deleting "a" leaves 90 MiB plus the new file. Since one deletion sufficed, the budget lies
    // between that total and 150 MiB plus the new file.
    EXPECT_FALSE(present(hex_name('a')));
    // "b" and "C" are older than the new file yet survive, so the pass stops as soon as the total
    // fits.
    for (std::string kept : {hex_name('b'), hex_name('C'), std::string(".tmpAbC123"), std::string("notes.json"),
                             std::string(63, 'd') + ".json", hex_name('e'), hex_name('f'), file_of("new")})
        EXPECT_TRUE(present(kept)) << kept;
}

TEST_F(TerminalRecoveryBudget, ExactBudgetDeletesNothingOneByteMoreDeletesTheOldest) {
    // The target stands for the file just saved and is excluded from deletion.
    const fs::path target = folder() / hex_name('9');
    sparse_file(target, 100, 5000);
    // 100 + (budget − 110) + 10 equals the budget exactly.
    sparse_file(folder() / hex_name('1'), kTerminalRecoveryBudgetBytes - 100 - 10, 1000);
    sparse_file(folder() / hex_name('2'), 10, 2000);
    // A total equal to the budget is within it, so nothing is deleted.
    ASSERT_TRUE(enforce_terminal_recovery_budget(folder(), target).has_value());
    EXPECT_TRUE(present(hex_name('1')));
    EXPECT_TRUE(present(hex_name('2')));

    // One byte more makes the total budget + 1, so the oldest file, "1" at time 1000, goes and "2"
    // remains.
    sparse_file(target, 101, 5000);
    ASSERT_TRUE(enforce_terminal_recovery_budget(folder(), target).has_value());
    EXPECT_FALSE(present(hex_name('1')));
    EXPECT_TRUE(present(hex_name('2')));
}

TEST_F(TerminalRecoveryBudget, EqualTimesGoByNameAndTheTargetIsNeverDeleted) {
    const fs::path target = folder() / hex_name('0');
    sparse_file(folder() / hex_name('b'), 10, 1000);
    // "b" is created before "a", so creation order does not decide ties among the three files at
    // time 1000.
    sparse_file(folder() / hex_name('a'), 10, 1000);
    sparse_file(folder() / hex_name('c'), 10, 1000);
    sparse_file(target, 10, 1);  // the oldest of all, and still kept
    // With an explicit budget of 25 bytes the total is 40. Deleting "a" first by name leaves 30,
    // still over, and deleting "b" leaves 20, within budget, so "c" stays.
    ASSERT_TRUE(enforce_terminal_recovery_budget(folder(), target, 25).has_value());
    EXPECT_FALSE(present(hex_name('a')));
    EXPECT_FALSE(present(hex_name('b')));
    EXPECT_TRUE(present(hex_name('c')));
    EXPECT_TRUE(present(hex_name('0')));

    // A target alone over the budget: every other snapshot goes, and the pass still fails.
    sparse_file(target, 100, 1);
    EXPECT_EQ(enforce_terminal_recovery_budget(folder(), target, 25).error(), "terminal cache budget exceeded");
    EXPECT_FALSE(present(hex_name('c')));
    EXPECT_TRUE(present(hex_name('0')));
}

}  // namespace
}  // namespace mivora::testing

// The runner output cache: keys, the cache folder and its files, the three budgets, reads of files
// changed behind the cache's back, shutdown, and concurrent use.
#include "features/recovery/runner_output_snapshots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "features/recovery/snapshot_files.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// Version 1, 80×24, viewport 0 and no optional fields. Only the data varies, so size differences
// between snapshots come from the data alone.
RunnerOutputSnapshot snapshot_with(std::string data) {
    return RunnerOutputSnapshot{1, std::move(data), 80, 24, 0, std::nullopt, std::nullopt};
}

// Returns an empty key on refusal, so a bad id shows up as a failed expectation rather than an
// exception.
std::string key_of(std::string_view label, std::string_view session) {
    auto key = validate_runner_output_session_id(label, session);
    EXPECT_TRUE(key.has_value()) << session;
    return key ? *key : std::string();
}

// Bytes of the written form of `snapshot_with(data)`.
std::uint64_t written_size(const std::string& data) {
    // The 1 << 30 limit keeps the encoder from refusing. The returned byte count lets tests set
    // budgets to exact sizes.
    return encode_terminal_snapshot(snapshot_with(data), 1 << 30)->size();
}

class RunnerOutputCache : public ::testing::Test {
protected:
    // Each cache is given the temporary folder as its parent; its own folder is created inside it
    // only when first needed.
    RunnerOutputSnapshots make(RunnerOutputLimits limits = {}) { return RunnerOutputSnapshots(limits, temp.path()); }
    TempDir temp;
};

TEST(RunnerOutputSessionId, AcceptsOnlyShortPlainIds) {
    const std::string invalid =
        "RUNNER_OUTPUT_INVALID:session id must contain 1-128 ASCII letters, digits, hyphens or underscores";
    // Accepted ids include 1 character, 128 characters and a mix of letters, digits, hyphen and
    // underscore.
    for (std::string ok : {std::string("a"), std::string(128, 'Z'), std::string("term-1_B9")})
        EXPECT_TRUE(validate_runner_output_session_id("main", ok).has_value()) << ok;
    // 129 characters, a dot, a slash, a space, non-ASCII text and an embedded NUL are all refused
    // with the same error.
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                            std::string("a b"), std::string("é"), std::string("a\0b", 3)}) {
        auto key = validate_runner_output_session_id("main", bad);
        ASSERT_FALSE(key.has_value()) << bad;
        EXPECT_EQ(key.error(), invalid);
    }
}

TEST(RunnerOutputSessionId, KeyHashesLabelZeroByteAndId) {
    // The exact expected name fixes how keys are derived: any change to the derivation fails here.
    // Keys are a digest-like name ending in ".json".
    EXPECT_EQ(key_of("main", "term-1"), "02c25f2d72d494666ad68194fd7ae70b4a4b675d7b1b78dd3430ffb4dabd34c5.json");
    // The zero byte keeps ("ab", "c") and ("a", "bc") apart.
    EXPECT_NE(key_of("ab", "c"), key_of("a", "bc"));
    // The same session under different labels gives different keys.
    EXPECT_NE(key_of("main", "s"), key_of("project-1", "s"));
}

TEST_F(RunnerOutputCache, SaveWritesThePrivateFolderAndReadReturnsTheRecord) {
    auto cache = make();
    // No folder exists before the first save.
    EXPECT_FALSE(cache.directory().has_value());
    RunnerOutputSnapshot s{1, "héllo\r\n", 100, 30, 12, 300, RunnerOutputSelection{1, 2, 3, 4}};
    const auto key = key_of("main", "s1");
    ASSERT_TRUE(store_runner_output_snapshot(cache, key, s).has_value());

    auto folder = cache.directory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->parent_path(), temp.path());
    const std::string name = folder->filename().string();
    // The folder name is the fixed prefix followed by six characters.
    ASSERT_EQ(name.size(), std::string("mivora-runner-output-").size() + 6);
    EXPECT_TRUE(name.starts_with("mivora-runner-output-"));
    struct stat st{};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Exactly the written form, and nothing else in the folder.
    const std::string expected = *encode_terminal_snapshot(s, 1 << 20);
    EXPECT_EQ(file_text(*folder / key), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);
    EXPECT_EQ(cache.total_bytes(), expected.size());

    auto back = load_runner_output_snapshot(cache, key);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The round trip preserves every field, including the selection and the optional value.
    EXPECT_EQ(*back, s);
}

TEST_F(RunnerOutputCache, WindowsKeepSeparateSnapshots) {
    auto cache = make();
    ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("main", "s"), snapshot_with("from main")).has_value());
    // Before its own save, the second label's key reports not found even though the same session
    // id is stored under "main".
    EXPECT_EQ(load_runner_output_snapshot(cache, key_of("project-2", "s")).error(), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
    ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("project-2", "s"), snapshot_with("from two")).has_value());
    EXPECT_EQ(cache.snapshot_count(), 2u);
    EXPECT_EQ(load_runner_output_snapshot(cache, key_of("main", "s"))->data, "from main");
    EXPECT_EQ(load_runner_output_snapshot(cache, key_of("project-2", "s"))->data, "from two");
}

TEST_F(RunnerOutputCache, ResaveReplacesAndAccountsTheDifference) {
    auto cache = make();
    const auto a = key_of("main", "a");
    const auto b = key_of("main", "b");
    ASSERT_TRUE(store_runner_output_snapshot(cache, a, snapshot_with(std::string(500, 'a'))).has_value());
    ASSERT_TRUE(store_runner_output_snapshot(cache, b, snapshot_with("b")).has_value());
    ASSERT_TRUE(store_runner_output_snapshot(cache, a, snapshot_with("short")).has_value());
    // The rewrite of "a" drops its old 500-byte size from the total, so the total is the sum of
    // the current sizes.
    EXPECT_EQ(cache.total_bytes(), written_size("short") + written_size("b"));
    EXPECT_EQ(cache.recorded_size(a), written_size("short"));
    EXPECT_EQ(load_runner_output_snapshot(cache, a)->data, "short");
}

TEST_F(RunnerOutputCache, EntryCapCountsOnlyNewKeys) {
    auto cache = make({.max_snapshots = 3});
    for (std::string id : {"a", "b", "c"})
        ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("main", id), snapshot_with(id)).has_value());
    // Replacing an existing key is allowed at the cap; only the new key "d" is refused.
    EXPECT_TRUE(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with("again")).has_value());
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "d"), snapshot_with("d")).error(),
              "RUNNER_OUTPUT_CACHE_FULL:snapshot cache budget exceeded");
    EXPECT_EQ(cache.snapshot_count(), 3u);
}

TEST_F(RunnerOutputCache, TotalBudgetIsInclusiveAndAFailedSaveChangesNothing) {
    const std::uint64_t one = written_size(std::string(100, 'x'));
    // Each extra 'x' adds one byte. With a budget of 2×one+1 and "a" using one, 102 x's need
    // one+2, one byte too many; 101 x's need exactly one+1.
    auto cache = make({.max_total_bytes = 2 * one + 1});
    ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("main", "a"), snapshot_with(std::string(100, 'x'))).has_value());
    // One byte more than the rest of the budget.
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(102, 'x'))).error(),
              "RUNNER_OUTPUT_CACHE_FULL:snapshot cache budget exceeded");
    EXPECT_EQ(cache.total_bytes(), one);
    EXPECT_EQ(load_runner_output_snapshot(cache, key_of("main", "b")).error(), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
    // Exactly the rest of the budget.
    ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(101, 'x'))).has_value());
    EXPECT_EQ(cache.total_bytes(), 2 * one + 1);
    // Growing an existing entry is measured against the budget without its old size.
    EXPECT_FALSE(store_runner_output_snapshot(cache, key_of("main", "a"), snapshot_with(std::string(101, 'x'))).has_value());
    EXPECT_TRUE(store_runner_output_snapshot(cache, key_of("main", "a"), snapshot_with(std::string(99, 'x'))).has_value());
}

TEST_F(RunnerOutputCache, PerSnapshotLimitMeasuresTheWrittenJson) {
    const std::string too_large = "RUNNER_OUTPUT_TOO_LARGE:snapshot JSON exceeds limit";
    const std::uint64_t exact = written_size(std::string(50, 'x'));
    auto cache = make({.max_snapshot_bytes = exact});
    // The limit is inclusive: 50 x's encode to exactly `exact` bytes and are stored, while 51 are
    // refused.
    EXPECT_TRUE(store_runner_output_snapshot(cache, key_of("main", "a"), snapshot_with(std::string(50, 'x'))).has_value());
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(51, 'x'))).error(), too_large);
    // Data that alone fits the limit still fails once the JSON around it is counted.
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(exact, 'x'))).error(),
              too_large);
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(exact + 1, 'x'))).error(),
              too_large);
    // Escapes count at their written length: 50 control characters are 300 bytes of JSON.
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "b"), snapshot_with(std::string(50, '\x02'))).error(),
              too_large);
    // Only "a" was stored; every refused save left the count alone.
    EXPECT_EQ(cache.snapshot_count(), 1u);
}

TEST_F(RunnerOutputCache, DefaultLimitRefusesThirtyTwoMebibytesOfData) {
    auto cache = make();
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "big"), snapshot_with(std::string(33'554'432, 'x'))).error(),
              "RUNNER_OUTPUT_TOO_LARGE:snapshot JSON exceeds limit");
    // The refusal happens before any folder is made.
    EXPECT_FALSE(cache.directory().has_value());
}

TEST_F(RunnerOutputCache, RefusedRecordMakesNoFolder) {
    auto cache = make();
    auto s = snapshot_with("x");
    s.cols = 1;
    // One column is refused as an invalid dimension before anything touches the disk, so the
    // temporary folder stays empty.
    EXPECT_EQ(store_runner_output_snapshot(cache, key_of("main", "a"), s).error(),
              "RUNNER_OUTPUT_INVALID:unsupported version or terminal dimensions");
    EXPECT_FALSE(cache.directory().has_value());
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST_F(RunnerOutputCache, ReadsOfFilesChangedBehindTheCache) {
    auto cache = make({.max_snapshot_bytes = 1000});
    const auto key = key_of("main", "a");
    ASSERT_TRUE(store_runner_output_snapshot(cache, key, snapshot_with("x")).has_value());
    const fs::path file = *cache.directory() / key;
    struct Case {
        std::string contents;
        std::string error;
    };
    // Malformed JSON and an unknown member are "invalid JSON". A bad column count or version is
    // "invalid fields". A 1001-byte file breaks the 1000-byte limit on read as well.
    const std::vector<Case> cases = {
        {"{not json", "RUNNER_OUTPUT_CORRUPT:invalid snapshot JSON"},
        {R"({"version":1,"data":"","cols":80,"rows":24,"viewportY":0,"extra":1})", "RUNNER_OUTPUT_CORRUPT:invalid snapshot JSON"},
        {R"({"version":1,"data":"","cols":1,"rows":24,"viewportY":0})", "RUNNER_OUTPUT_CORRUPT:invalid snapshot fields"},
        {R"({"version":2,"data":"","cols":80,"rows":24,"viewportY":0})", "RUNNER_OUTPUT_CORRUPT:invalid snapshot fields"},
        {std::string(1001, ' '), "RUNNER_OUTPUT_TOO_LARGE:snapshot JSON exceeds limit"},
    };
    for (const auto& c : cases) {
        write_text(file, c.contents);
        auto read = load_runner_output_snapshot(cache, key);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error) << c.contents.substr(0, 80);
    }
    // A file removed by hand: the system's text on read, and a remove still succeeds.
    fs::remove(file);
    // The error is the system's own text for a missing file.
    EXPECT_EQ(load_runner_output_snapshot(cache, key).error(), "No such file or directory");
    EXPECT_TRUE(delete_runner_output_snapshot(cache, key).has_value());
    // The delete also forgets the record, so count and total return to zero.
    EXPECT_EQ(cache.snapshot_count(), 0u);
    EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST_F(RunnerOutputCache, RemoveForgetsTheSnapshot) {
    auto cache = make();
    const auto a = key_of("main", "a");
    const auto b = key_of("main", "b");
    // Deleting a key that was never saved succeeds.
    EXPECT_TRUE(delete_runner_output_snapshot(cache, a).has_value());  // never saved
    ASSERT_TRUE(store_runner_output_snapshot(cache, a, snapshot_with("a")).has_value());
    ASSERT_TRUE(store_runner_output_snapshot(cache, b, snapshot_with("b")).has_value());
    ASSERT_TRUE(delete_runner_output_snapshot(cache, a).has_value());
    EXPECT_FALSE(fs::exists(*cache.directory() / a));
    EXPECT_EQ(load_runner_output_snapshot(cache, a).error(), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
    EXPECT_EQ(cache.total_bytes(), written_size("b"));
    // A file put back by hand for a forgotten key is never served.
    write_text(*cache.directory() / a, *encode_terminal_snapshot(snapshot_with("ghost"), 1000));
    // The cache serves only keys it has recorded, so a file put back by hand is still not found.
    EXPECT_EQ(load_runner_output_snapshot(cache, a).error(), "RUNNER_OUTPUT_NOT_FOUND:snapshot not found");
}

TEST_F(RunnerOutputCache, FailedWriteKeepsAccountingAndLeavesNoTemporaryFile) {
    auto cache = make();
    const auto key = key_of("main", "a");
    ASSERT_TRUE(store_runner_output_snapshot(cache, key, snapshot_with("first")).has_value());
    const fs::path folder = *cache.directory();
    // A non-empty folder standing at the key's path makes the rename fail.
    fs::remove(folder / key);
    fs::create_directories(folder / key / "inside");
    auto saved = store_runner_output_snapshot(cache, key, snapshot_with("second, longer"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
    // The failed save keeps the old recorded size and total.
    EXPECT_EQ(cache.recorded_size(key), written_size("first"));
    EXPECT_EQ(cache.total_bytes(), written_size("first"));
    // Only the entry at the key's path, now a folder, remains; no temporary file is left.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), key) << "left behind: " << entry.path();
}

TEST_F(RunnerOutputCache, ShutdownDeletesTheFolderAndIsFinal) {
    auto cache = make();
    const auto key = key_of("main", "a");
    ASSERT_TRUE(store_runner_output_snapshot(cache, key, snapshot_with("a")).has_value());
    const fs::path folder = *cache.directory();
    // Shutdown removes the folder and resets the directory and the total.
    cache.shutdown();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(cache.directory().has_value());
    EXPECT_EQ(cache.total_bytes(), 0u);
    // After shutdown, saves and loads are refused, while a delete still succeeds and does not
    // recreate the folder.
    EXPECT_EQ(store_runner_output_snapshot(cache, key, snapshot_with("a")).error(), "snapshot cache is shutting down");
    EXPECT_EQ(load_runner_output_snapshot(cache, key).error(), "snapshot cache is shutting down");
    EXPECT_TRUE(delete_runner_output_snapshot(cache, key).has_value());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RunnerOutputCache, DestroyedCacheLeavesNoFolder) {
    fs::path folder;
    {
        auto cache = make();
        ASSERT_TRUE(store_runner_output_snapshot(cache, key_of("main", "a"), snapshot_with("a")).has_value());
        folder = *cache.directory();
    }
    // Destroying the cache removes its folder.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RunnerOutputCache, ConcurrentSavesAndReadsSeeWholeSnapshots) {
    auto cache = make();
    const auto key = key_of("main", "shared");
    const std::string small(10, 's');
    const std::string large(200'000, 'L');
    ASSERT_TRUE(store_runner_output_snapshot(cache, key, snapshot_with(small)).has_value());
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Threads 0, 2 and 4 write. Each writes the shared key (large when (i + t) % 4 is 0, otherwise
    // small) and its own key "t<t>". Threads 1, 3 and 5 read the shared key.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t % 2 == 0) {
                    if (!store_runner_output_snapshot(cache, key, snapshot_with((i + t) % 4 ? small : large))) ++bad;
                    if (!store_runner_output_snapshot(cache, key_of("main", "t" + std::to_string(t)), snapshot_with(small)))
                        ++bad;
                } else {
                    auto read = load_runner_output_snapshot(cache, key);
                    // A failed read, or data that is neither whole value, counts as bad.
                    if (!read || (read->data != small && read->data != large)) ++bad;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    const std::uint64_t shared = *cache.recorded_size(key);
    EXPECT_TRUE(shared == written_size(small) || shared == written_size(large));
    // The total is the shared key's size plus the three writers' own small keys. The file on disk
    // matches the recorded size.
    EXPECT_EQ(cache.total_bytes(), shared + 3 * written_size(small));
    EXPECT_EQ(fs::file_size(*cache.directory() / key), shared);
}

}  // namespace
}  // namespace mivora::testing

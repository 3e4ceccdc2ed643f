// The clipboard image cache against a real SQLite ledger and folder, with the clock passed in.
#include "features/terminal_extras/clipboard_image_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "database/statement.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// The eight-byte PNG signature. png() puts it in front of a body so the bytes pass the PNG check.
const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
// The clock is passed in milliseconds: kT0 is a fixed starting time, and kHour is 3,600,000 ms.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

std::string png(std::string_view body) { return kPngHead + std::string(body); }

class ClipboardCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ledger database lives under tmp/data. The cache folder is whatever
        // terminal_image_cache_dir_in creates under tmp/cache.
        auto opened = open_database(tmp.path() / "data");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
        auto made = terminal_image_cache_dir_in(tmp.path() / "cache");
        ASSERT_TRUE(made) << made.error();
        dir = *made;
    }

    Result<SavedClipboardImage> save(std::string_view session, std::string_view bytes, std::int64_t now = kT0,
                                     std::string_view mime = "image/png") {
        // Callers hand over base64 text, so the helper encodes the raw test bytes first.
        return store_clipboard_image(*db, dir, session, base64_encode(bytes), mime, now);
    }
    std::int64_t count(const std::string& sql) {
        auto conn = db->lock();
        auto s = Statement::prepare(conn.get(), sql);
        EXPECT_TRUE(s) << sql;
        // -1 marks a statement that failed to prepare or returned no row; otherwise the result is
        // the first column of the first row.
        if (!s || !*s->step()) return -1;
        return sqlite3_column_int64(s->get(), 0);
    }
    void exec(const std::string& sql) {
        auto conn = db->lock();
        auto s = Statement::prepare(conn.get(), sql);
        ASSERT_TRUE(s) << sql;
        ASSERT_TRUE(s->run()) << sql;
    }
    std::size_t files() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }
    Result<std::uint64_t> purge(std::int64_t now, bool force = false) {
        // The purges are run under the cache lock.
        std::lock_guard lock(terminal_image_cache_lock());
        return purge_terminal_image_cache(dir, *db, now, force);
    }

    testing::TempDir tmp;
    std::shared_ptr<Database> db;
    fs::path dir;
};

TEST_F(ClipboardCacheTest, TheSameImageTwiceIsOneFileWithTwoReferences) {
    auto first = save("s1", png("one"));
    auto second = save("s1", png("one"));
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    // Identical bytes share one file named by their SHA-256 hex plus the extension, while each
    // save adds its own reference row.
    EXPECT_EQ(first->path, second->path);
    EXPECT_NE(first->reference_id, second->reference_id);
    EXPECT_EQ(fs::path(first->path).filename().string(), sha256_hex_of({png("one")}) + ".png");
    EXPECT_EQ(files(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_references"), 2);
    EXPECT_EQ(to_json(*first).dump(), R"({"path":")" + first->path + R"(","referenceId":")" + first->reference_id + R"("})");
    std::ifstream in(first->path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), png("one"));
}

TEST_F(ClipboardCacheTest, RefusedContentWritesNothing) {
    using namespace std::string_literals;
    const std::string webp_short = "RIFF\x04\x00\x00\x00WEB"s;
    // The MIME type is matched case-sensitively, and "image/PNG" is unsupported even with PNG
    // bytes. Bytes must match the declared type. A RIFF header cut before "WEBP" is invalid, and
    // the minimal GIF, JPEG and WebP headers are enough.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"image/bmp", "BM....", std::string(kClipboardImageUnsupported)},
        {"image/PNG", png("x"), std::string(kClipboardImageUnsupported)},
        {"image/webp", webp_short, std::string(kClipboardImageInvalid)},
        {"image/png", "GIF89a....", std::string(kClipboardImageInvalid)},
        {"image/gif", "GIF89a", ""},
        {"image/jpeg", "\xFF\xD8\xFF\xE0", ""},
        {"image/webp", "RIFF\x04\x00\x00\x00WEBPVP8 "s, ""},
    };
    for (const auto& [mime, bytes, error] : cases) {
        auto saved = save("s1", bytes, kT0, mime);
        if (error.empty()) {
            EXPECT_TRUE(saved) << mime << ": " << saved.error();
        } else {
            ASSERT_FALSE(saved) << mime;
            EXPECT_EQ(saved.error(), error) << mime;
        }
    }
    // Non-canonical base64.
    auto bad = store_clipboard_image(*db, dir, "s1", base64_encode(png("x")) + "=", "image/png", kT0);
    EXPECT_EQ(bad.error(), kClipboardImageInvalid);
    EXPECT_EQ(files(), 3u);  // gif, jpeg, webp; no partial file left
}

TEST_F(ClipboardCacheTest, TenMebibytesArriveAndOneCharacterMoreIsTooLarge) {
    // The decoded size is exactly kClipboardImageMaxBytes, and its base64 is exactly
    // kClipboardImageMaxBase64 characters.
    std::string big = png("") + std::string(kClipboardImageMaxBytes - kPngHead.size(), 'z');
    const std::string text = base64_encode(big);
    ASSERT_EQ(text.size(), kClipboardImageMaxBase64);
    auto saved = store_clipboard_image(*db, dir, "agent-1", text, "image/png", kT0);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::file_size(saved->path), kClipboardImageMaxBytes);
    // text + "A" is also invalid base64, but it reports TooLarge. The length is checked before
    // decoding.
    EXPECT_EQ(store_clipboard_image(*db, dir, "agent-1", text + "A", "image/png", kT0).error(), kClipboardImageTooLarge);
}

TEST_F(ClipboardCacheTest, TheCacheLimitCountsEveryKeptByte) {
    const std::string image = png("limit");
    // room is the free space left for this image. A legacy row of room + 1 bytes overshoots the
    // limit by one, so the save is refused and no file is written.
    const auto room = static_cast<std::int64_t>(kClipboardCacheLimitBytes - image.size());
    exec("INSERT INTO terminal_image_objects (file_name, size_bytes, legacy) VALUES ('" + std::string(64, 'a') +
         ".png', " + std::to_string(room + 1) + ", 1)");
    EXPECT_EQ(save("s1", image).error(), kClipboardCacheFull);
    EXPECT_EQ(files(), 0u);
    // At exactly room the kept total meets the limit and the save passes.
    exec("UPDATE terminal_image_objects SET size_bytes = " + std::to_string(room));
    EXPECT_TRUE(save("s1", image));
    // The same image again: no new bytes, no limit check.
    exec("UPDATE terminal_image_objects SET size_bytes = " + std::to_string(room + 1) + " WHERE legacy = 1");
    EXPECT_TRUE(save("s1", image));
}

TEST_F(ClipboardCacheTest, ADamagedObjectIsWrittenAnewNotRefusedForEver) {
    auto saved = save("s1", png("shot"));
    ASSERT_TRUE(saved);
    // The stored file is truncated behind the ledger's back.
    std::ofstream(saved->path, std::ios::binary | std::ios::trunc) << "trunc";
    // The next save of the same bytes rewrites the file instead of trusting the existing name. The
    // ledger size matches the real bytes again.
    auto again = save("s1", png("shot"));
    ASSERT_TRUE(again) << again.error();
    std::ifstream in(again->path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), png("shot"));
    EXPECT_EQ(count("SELECT size_bytes FROM terminal_image_objects"), static_cast<std::int64_t>(png("shot").size()));
    EXPECT_EQ(files(), 1u);
}

TEST_F(ClipboardCacheTest, SessionsRetainAndTheCollectorOverTime) {
    auto kept = save("s1", png("kept"));
    auto loose = save("s1", png("loose"));
    auto other = save("s2", png("other"));
    ASSERT_TRUE(kept && loose && other);
    // A reference can be retained only by the session that owns it; s2 asking for s1's reference
    // gets SessionChanged.
    ASSERT_TRUE(retain_clipboard_image_reference(*db, "s1", kept->reference_id));
    EXPECT_EQ(retain_clipboard_image_reference(*db, "s2", kept->reference_id).error(), kClipboardSessionChanged);

    // s1 removed one hour later: saves and retains for it are refused.
    ASSERT_TRUE(sync_clipboard_session_lists(*db, {"s2"}, {"s1"}, kT0 + kHour));
    EXPECT_EQ(save("s1", png("late"), kT0 + kHour).error(), kClipboardSessionChanged);
    EXPECT_EQ(retain_clipboard_image_reference(*db, "s1", loose->reference_id).error(), kClipboardSessionChanged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_objects WHERE unreferenced_at_ms = " + std::to_string(kT0 + kHour)), 2);

    // After 24 hours the unkept references go (s2's too: unkept references live a day), the kept one stays.
    ASSERT_TRUE(purge(kT0 + 24 * kHour + 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_references"), 1);
    EXPECT_EQ(files(), 3u);
    // Seven days after the marking the released objects go with their files.
    auto freed = purge(kT0 + kHour + 7 * 24 * kHour);
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(*freed, png("kept").size() + png("loose").size());
    EXPECT_EQ(files(), 1u);
    EXPECT_TRUE(fs::exists(other->path));
    // s2's object was marked at the purge that dropped its reference; a forced clean-up takes it at once.
    ASSERT_TRUE(purge(kT0 + 7 * 24 * kHour + 2 * kHour, true));
    EXPECT_EQ(files(), 0u);

    // A session reported present again may save.
    ASSERT_TRUE(sync_clipboard_session_lists(*db, {"s1"}, {"s1"}, kT0 + 9 * 24 * kHour));
    EXPECT_TRUE(save("s1", png("back"), kT0 + 9 * 24 * kHour));
}

TEST_F(ClipboardCacheTest, OneBadLedgerRowDoesNotStopTheCollection) {
    auto a = save("s1", png("a"));
    auto b = save("s1", png("b"));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(sync_clipboard_session_lists(*db, {}, {"s1"}, kT0));
    // a's name now holds a folder, and a row names no cache file at all.
    fs::remove(a->path);
    // A folder now stands where a's file was, and the "../x" row names a path outside the cache.
    fs::create_directory(a->path);
    exec("INSERT INTO terminal_image_objects (file_name, size_bytes, unreferenced_at_ms) VALUES ('../x', 1, 0)");
    // The forced purge reports the bad entry but keeps going: b's file is removed and the "../x"
    // row is dropped, leaving only a's row.
    auto first = purge(kT0, true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "图片缓存条目不是普通文件");
    EXPECT_FALSE(fs::exists(b->path));
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_objects"), 1);  // only a's row is left
    fs::remove(a->path);
    // Once the folder is gone, a's row is collected as well.
    EXPECT_TRUE(purge(kT0, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_objects"), 0);
}

TEST_F(ClipboardCacheTest, StartUpReconcilesFolderAndLedger) {
    auto known = save("s1", png("known"));
    ASSERT_TRUE(known);
    const std::string stray = std::string(64, 'b') + ".gif";
    // A correctly named file with no ledger row is adopted as legacy, and its 12 bytes are
    // "GIF89a-stray".
    std::ofstream(dir / stray) << "GIF89a-stray";
    // A partial "paste-<32 hex>.part" file is deleted. "notes.txt" does not match any cache name,
    // so it is left alone.
    std::ofstream(dir / ("paste-" + std::string(32, '0') + ".part")) << "half";
    std::ofstream(dir / "notes.txt") << "kept";
    // Rows whose file is missing, or whose name is not a cache name, are removed. That leaves 2
    // rows: "known" and the stray.
    exec("INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES ('" + std::string(64, 'c') + ".png', 5)");
    exec("INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES ('not-a-cache-name', 5)");
    {
        std::lock_guard lock(terminal_image_cache_lock());
        auto done = reconcile_terminal_image_cache(dir, *db, kT0);
        ASSERT_TRUE(done) << done.error();
    }
    EXPECT_FALSE(fs::exists(dir / ("paste-" + std::string(32, '0') + ".part")));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_image_objects"), 2);
    EXPECT_EQ(count("SELECT legacy FROM terminal_image_objects WHERE file_name = '" + stray + "'"), 1);
    auto status = terminal_image_cache_status(dir, *db);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stats.legacy, 12u);
    // Protected bytes add the legacy file to the still-referenced "known" image, so nothing is
    // reclaimable.
    EXPECT_EQ(status->stats.protected_bytes, 12u + png("known").size());
    EXPECT_EQ(to_json(*status).dump(),
              R"({"cachePath":")" + dir.string() + R"(","totalBytes":)" + std::to_string(12 + png("known").size()) +
                  R"(,"protectedBytes":)" + std::to_string(12 + png("known").size()) +
                  R"(,"reclaimableBytes":0,"legacyBytes":12,"imageCount":2,"limitBytes":524288000,"retentionDays":7,"pendingHours":24})");
    // Legacy files are never collected.
    ASSERT_TRUE(purge(kT0 + 365 * 24 * kHour, true));
    EXPECT_TRUE(fs::exists(dir / stray));
}

TEST(ClipboardCacheFolder, ALinkInItsPlaceIsRefused) {
    testing::TempDir tmp;
    fs::create_directories(tmp.path() / "real");
    fs::create_directories(tmp.path() / "cache");
    // A directory link standing in place of terminal-paste-images is refused rather than followed.
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "cache" / "terminal-paste-images");
    EXPECT_EQ(terminal_image_cache_dir_in(tmp.path() / "cache").error(), "图片缓存目录不能是符号链接");
    // Cache names need exactly 64 hex digits (either case) and one image extension. A partial name
    // needs "paste-", exactly 32 hex digits and ".part".
    EXPECT_TRUE(is_terminal_image_file_name(std::string(64, 'A') + ".webp"));
    EXPECT_FALSE(is_terminal_image_file_name(std::string(63, 'a') + ".png"));
    EXPECT_FALSE(is_terminal_image_file_name(std::string(64, 'a') + ".png.png"));
    EXPECT_TRUE(is_partial_paste_file_name("paste-" + std::string(32, 'f') + ".part"));
    EXPECT_FALSE(is_partial_paste_file_name("paste-" + std::string(31, 'f') + ".part"));
}

}  // namespace
}  // namespace mivora

/*
 * Keeps a content-addressed cache of images pasted into terminal sessions, with a SQLite ledger of
 * objects (one per file) and references (one per paste). store_clipboard_image checks and decodes
 * the paste, writes it under its SHA-256 name through a temporary file and a rename, and records
 * the object and a pending reference in one transaction. References are released when
 * sync_clipboard_session_lists removes their session, objects with no live reference get an
 * unreferenced stamp, and purge_terminal_image_cache deletes stamped objects past the retention
 * period. At startup reconcile imports stray files as legacy rows, and a detached thread then
 * purges periodically. One process-wide mutex orders the file and ledger changes.
 */
#include "features/terminal_extras/clipboard_image_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "database/statement.hpp"
#include "database/transaction.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// Accepts both letter cases and returns true for empty text, so callers check the length
// separately.
bool all_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Compares the first bytes with the standard signature of the declared format; any other MIME type
// gives false.
bool starts_as(std::string_view bytes, std::string_view mime) {
    if (mime == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    if (mime == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
    if (mime == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
    // WebP is a RIFF container with "WEBP" at offset 8, so at least 12 bytes are needed.
    if (mime == "image/webp") return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
    return false;
}

// A statement with its text bindings; the caller holds the database lock.
Result<Statement> prepared(sqlite3* conn, std::string_view sql, std::initializer_list<std::string_view> texts = {}) {
    auto statement = Statement::cached(conn, sql);
    if (!statement) return statement;
    // SQLite parameters are numbered from 1, so the first text goes to ?1.
    int index = 1;
    for (auto text : texts)
        if (auto bound = statement->bind(index++, text); !bound) return fail(bound.error());
    return statement;
}

Result<bool> query_bool(sqlite3* conn, std::string_view sql, std::string_view text) {
    auto statement = prepared(conn, sql, {text});
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    // No row counts as false; otherwise the first column decides, nonzero being true.
    return *row && sqlite3_column_int(statement->get(), 0) != 0;
}

Unit run_sql(sqlite3* conn, std::string_view sql, std::initializer_list<std::string_view> texts = {},
             std::optional<std::int64_t> last_int = std::nullopt) {
    auto statement = prepared(conn, sql, texts);
    if (!statement) return fail(statement.error());
    // The integer is bound after the texts at position texts.size() + 1: with one text it is ?2,
    // with none ?1.
    if (last_int)
        if (auto bound = statement->bind(static_cast<int>(texts.size()) + 1, *last_int); !bound) return bound;
    return statement->run();
}

Unit mark_unreferenced_terminal_images(sqlite3* conn, std::int64_t now_ms) {
    // Objects that again have an unreleased reference lose their stamp first, legacy rows
    // included.
    if (auto done = run_sql(conn,
                            "UPDATE terminal_image_objects SET unreferenced_at_ms = NULL WHERE EXISTS (SELECT 1 FROM "
                            "terminal_image_references r WHERE r.file_name = terminal_image_objects.file_name AND "
                            "r.released_at_ms IS NULL)");
        !done)
        return done;
    // Only non-legacy objects without a stamp get one, so a stamp keeps the time the object first
    // lost its last live reference and legacy rows never expire through the cutoff.
    return run_sql(conn,
                   "UPDATE terminal_image_objects SET unreferenced_at_ms = ?1 WHERE legacy = 0 AND unreferenced_at_ms "
                   "IS NULL AND NOT EXISTS (SELECT 1 FROM terminal_image_references r WHERE r.file_name = "
                   "terminal_image_objects.file_name AND r.released_at_ms IS NULL)",
                   {}, now_ms);
}

struct ObjectRow {
    std::string file_name;
    std::uint64_t size = 0;
};

// With a cutoff, lists non-legacy objects stamped at or before it; without one, lists every row
// (reconcile's case). Rows come in file-name order.
Result<std::vector<ObjectRow>> list_expired_terminal_images(sqlite3* conn, std::optional<std::int64_t> cutoff) {
    auto statement = cutoff ? Statement::cached(conn,
                                                "SELECT file_name, size_bytes FROM terminal_image_objects WHERE legacy = "
                                                "0 AND unreferenced_at_ms IS NOT NULL AND unreferenced_at_ms <= ?1 "
                                                "ORDER BY file_name")
                            : Statement::cached(conn, "SELECT file_name, size_bytes FROM terminal_image_objects ORDER BY file_name");
    if (!statement) return fail(statement.error());
    if (cutoff)
        if (auto bound = statement->bind(1, *cutoff); !bound) return fail(bound.error());
    std::vector<ObjectRow> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
        const auto size = sqlite3_column_int64(statement->get(), 1);
        // A NULL name becomes empty text and a negative size becomes 0.
        rows.push_back({text ? std::string(text) : std::string(), static_cast<std::uint64_t>(size < 0 ? 0 : size)});
    }
    return rows;
}

Unit delete_terminal_image_object(sqlite3* conn, std::string_view file_name) {
    return run_sql(conn, "DELETE FROM terminal_image_objects WHERE file_name = ?1", {file_name});
}

Unit remove_terminal_image_file(const fs::path& dir, std::string_view name) {
    // Only names of the form 64 hex digits plus an image extension, or "paste-" plus 32 hex digits
    // plus ".part", are joined to the folder.
    if (!is_terminal_image_file_name(name) && !is_partial_paste_file_name(name)) return fail("无效的图片缓存文件名");
    const fs::path path = dir / std::string(name);
    std::error_code ec;
    // symlink_status does not follow a link; a file that is already gone counts as removed.
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail(ec.message());
    }
    if (!fs::exists(status)) return {};
    // Directories and links are refused, not removed.
    if (fs::is_directory(status) || fs::is_symlink(status)) return fail("图片缓存条目不是普通文件");
    // remove returns false without an error when the file vanished meanwhile; that also counts as
    // done.
    if (!fs::remove(path, ec) && ec) return fail(ec.message());
    return {};
}

Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return fail(std::strerror(errno));
    return bytes;
}

// Writes `bytes` to a fresh partial file and renames it over `target`; the partial file never
// stays behind on failure.
Unit publish_object(const fs::path& dir, const fs::path& target, std::string_view bytes) {
    // The name has the "paste-<hex>.part" form that reconcile recognises, so a partial file left
    // by a crash is deleted at the next start.
    const fs::path partial = dir / ("paste-" + random_hex128() + ".part");
    // O_EXCL makes an existing file at this name fail instead of being reused; 0600 limits it to
    // the owner.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail_with("创建图片文件失败: ", std::strerror(errno));
    auto abandon = [&](std::string_view label, int error) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(partial, ignored);
        return fail_with(label, std::strerror(error));
    };
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop continues from the offset; EINTR is
    // retried.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("写入图片失败: ", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The bytes are synced before the rename, so the name never points at a file whose content is
    // still unwritten.
    if (::fsync(fd) != 0) return abandon("保存图片失败: ", errno);
    ::close(fd);
    // On POSIX the rename replaces the target in one step, so a reader sees the old file or the
    // complete new one.
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(partial, ignored);
        return fail_with("发布图片文件失败: ", std::strerror(error));
    }
    return {};
}

}  // namespace

json to_json(const SavedClipboardImage& saved) {
    json out = json::object();
    out["path"] = saved.path;
    out["referenceId"] = saved.reference_id;
    return out;
}

// Besides the ledger sums, the status reports the fixed limit, retention and pending constants.
json to_json(const ClipboardCacheStatus& status) {
    json out = json::object();
    out["cachePath"] = status.cache_path;
    out["totalBytes"] = status.stats.total;
    out["protectedBytes"] = status.stats.protected_bytes;
    out["reclaimableBytes"] = status.stats.reclaimable;
    out["legacyBytes"] = status.stats.legacy;
    out["imageCount"] = status.stats.count;
    out["limitBytes"] = kClipboardCacheLimitBytes;
    out["retentionDays"] = kClipboardRetentionDays;
    out["pendingHours"] = kClipboardPendingHours;
    return out;
}

// A function-local static, so one mutex for the whole process. Store, retain, sync, startup
// reconcile and the collector take it; purge takes none itself and is only called here with it
// held.
std::mutex& terminal_image_cache_lock() {
    static std::mutex lock;
    return lock;
}

bool is_terminal_image_file_name(std::string_view name) {
    const auto dot = name.find('.');
    // The first dot must sit right after 64 hex digits, as in "<digest>.png"; "jpeg" is not an
    // accepted extension.
    if (dot == std::string_view::npos || dot != 64 || !all_hex(name.substr(0, 64))) return false;
    const auto ext = name.substr(dot + 1);
    return ext == "png" || ext == "jpg" || ext == "webp" || ext == "gif";
}

bool is_partial_paste_file_name(std::string_view name) {
    if (!name.starts_with("paste-") || !name.ends_with(".part")) return false;
    // Exactly 43 characters: "paste-" (6), 32 hex digits, ".part" (5).
    return name.size() == 6 + 32 + 5 && all_hex(name.substr(6, 32));
}

Result<std::string> clipboard_image_extension(std::string_view mime_type) {
    if (mime_type == "image/png") return std::string("png");
    // JPEG maps to "jpg", the extension is_terminal_image_file_name accepts.
    if (mime_type == "image/jpeg") return std::string("jpg");
    if (mime_type == "image/webp") return std::string("webp");
    if (mime_type == "image/gif") return std::string("gif");
    return fail(std::string(kClipboardImageUnsupported));
}

Result<fs::path> terminal_image_cache_dir_in(const fs::path& cache_root) {
    const fs::path dir = cache_root / std::string(kTerminalImageCacheFolder);
    std::error_code ec;
    // Checked before creating so create_directories is not run through a link, and checked again
    // after it in case one appeared in between.
    const auto before = fs::symlink_status(dir, ec);
    if (!ec && fs::is_symlink(before)) return fail("图片缓存目录不能是符号链接");
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    const auto status = fs::symlink_status(dir, ec);
    if (ec) return fail(ec.message());
    if (fs::is_symlink(status)) return fail("图片缓存目录不能是符号链接");
    return dir;
}

Result<fs::path> terminal_image_cache_dir() {
    auto root = app_cache_dir();
    if (!root) return fail(root.error());
    return terminal_image_cache_dir_in(*root);
}

Result<SavedClipboardImage> store_clipboard_image(Database& database, const fs::path& dir, std::string_view session_id,
                                                  std::string_view data_base64, std::string_view mime_type,
                                                  std::int64_t now_ms) {
    auto extension = clipboard_image_extension(mime_type);
    if (!extension) return fail(extension.error());
    // The base64 length is checked before decoding so an oversized paste is not decoded; the
    // decoded size is checked again.
    if (data_base64.size() > kClipboardImageMaxBase64) return fail(std::string(kClipboardImageTooLarge));
    auto bytes = base64_decode_strict(data_base64);
    if (!bytes) return fail(std::string(kClipboardImageInvalid));
    if (bytes->size() > kClipboardImageMaxBytes) return fail(std::string(kClipboardImageTooLarge));
    if (!starts_as(*bytes, mime_type)) return fail(std::string(kClipboardImageInvalid));

    // The cache lock is held to the end, so purge, limit check, publish and ledger insert happen
    // as one step against other cache callers.
    std::lock_guard cache_lock(terminal_image_cache_lock());
    {
        auto conn = database.lock();
        // A session already removed is refused before any file work; the check is repeated inside
        // the transaction because the database lock is released in between.
        auto live = query_bool(conn.get(),
                               "SELECT NOT EXISTS(SELECT 1 FROM terminal_image_deleted_sessions WHERE session_id = ?1)",
                               session_id);
        if (!live) return fail(live.error());
        if (!*live) return fail(std::string(kClipboardSessionChanged));
    }
    // Purging first frees expired images before the limit check; force is false, so only objects
    // past the retention period go.
    if (auto purged = purge_terminal_image_cache(dir, database, now_ms, false); !purged) return fail(purged.error());
    auto stats = terminal_image_cache_stats(database);
    if (!stats) return fail(stats.error());

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail_with("创建图片缓存失败: ", ec.message());

    // The name is the digest of the content, so pasting the same image twice shares one file and
    // one object row.
    const std::string name = sha256_hex_of({*bytes}) + "." + *extension;
    const fs::path object = dir / name;
    const auto status = fs::symlink_status(object, ec);
    bool write = true;
    // An existing file adds no new bytes, so the cache limit is checked only for a new one.
    if (!ec && fs::exists(status)) {
        if (fs::is_directory(status) || fs::is_symlink(status)) return fail("图片缓存路径不是普通文件");
        auto held = read_whole(object);
        if (!held) return fail_with("读取图片缓存失败: ", held.error());
        // Equal content is the same image. Different content under the digest's name is a damaged
        // file: it is replaced by the pasted bytes, which do match the name.
        write = *held != *bytes;
    } else {
        const std::uint64_t total = stats->total;
        // The sum saturates: when total plus the image size would overflow uint64, it becomes
        // UINT64_MAX and the limit refuses the paste.
        const std::uint64_t sum = total > UINT64_MAX - bytes->size() ? UINT64_MAX : total + bytes->size();
        if (sum > kClipboardCacheLimitBytes) return fail(std::string(kClipboardCacheFull));
    }
    if (write)
        if (auto published = publish_object(dir, object, *bytes); !published) return fail(published.error());

    // The random reference id is what the caller later passes to retain_clipboard_image_reference.
    SavedClipboardImage saved{object.string(), random_hex128()};
    auto conn = database.lock();
    auto tx = Transaction::begin(conn.get());
    if (!tx) return fail(tx.error());
    auto deleted = query_bool(conn.get(), "SELECT EXISTS(SELECT 1 FROM terminal_image_deleted_sessions WHERE session_id = ?1)",
                              session_id);
    if (!deleted) return fail(deleted.error());
    // Returns before commit, so neither row is committed if the session was removed meanwhile.
    if (*deleted) return fail(std::string(kClipboardSessionChanged));
    // The upsert clears the unreferenced stamp, since the new reference is live.
    if (auto done = run_sql(conn.get(),
                            "INSERT INTO terminal_image_objects (file_name, size_bytes) VALUES (?1, ?2) ON CONFLICT "
                            "(file_name) DO UPDATE SET size_bytes = excluded.size_bytes, unreferenced_at_ms = NULL",
                            {name}, static_cast<std::int64_t>(bytes->size()));
        !done)
        return fail(done.error());
    // The reference starts with retained = 0: purge deletes it once kClipboardPendingMs has passed
    // unless it is retained first.
    if (auto done = run_sql(conn.get(),
                            "INSERT INTO terminal_image_references (id, session_id, file_name, retained, created_at_ms) "
                            "VALUES (?1, ?2, ?3, 0, ?4)",
                            {saved.reference_id, session_id, name}, now_ms);
        !done)
        return fail(done.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return saved;
}

// Works in two phases: ledger changes in one transaction under the database lock, then file
// deletions with the lock taken per row.
Result<std::uint64_t> purge_terminal_image_cache(const fs::path& dir, Database& database, std::int64_t now_ms, bool force) {
    std::vector<ObjectRow> expired;
    {
        auto conn = database.lock();
        auto tx = Transaction::begin(conn.get());
        if (!tx) return fail(tx.error());
        // A paste made at time t with retained 0 is deleted once now reaches t +
        // kClipboardPendingMs.
        if (auto done = run_sql(conn.get(), "DELETE FROM terminal_image_references WHERE retained = 0 AND created_at_ms <= ?1",
                                {}, now_ms - kClipboardPendingMs);
            !done)
            return fail(done.error());
        if (auto done = mark_unreferenced_terminal_images(conn.get(), now_ms); !done) return fail(done.error());
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        // force uses now as the cutoff, so every stamped object goes; otherwise only those stamped
        // at least kClipboardRetentionMs ago.
        auto listed = list_expired_terminal_images(conn.get(), force ? now_ms : now_ms - kClipboardRetentionMs);
        if (!listed) return fail(listed.error());
        expired = std::move(*listed);
    }
    std::uint64_t freed = 0;
    std::optional<std::string> first_failure;
    // A failing row does not stop the loop; the first error is returned at the end, and the freed
    // count is then not returned.
    for (const auto& row : expired) {
        if (!is_terminal_image_file_name(row.file_name)) {
            // A row that names no cache file can never be collected through the folder: only the
            // ledger holds it, and it goes from there.
            auto conn = database.lock();
            if (auto dropped = delete_terminal_image_object(conn.get(), row.file_name); !dropped && !first_failure)
                first_failure = dropped.error();
            continue;
        }
        // The file goes before its row; if the row delete then fails, reconcile later drops the
        // row because its file is missing.
        if (auto removed = remove_terminal_image_file(dir, row.file_name); !removed) {
            if (!first_failure) first_failure = removed.error();
            continue;
        }
        auto conn = database.lock();
        if (auto dropped = delete_terminal_image_object(conn.get(), row.file_name); !dropped) {
            if (!first_failure) first_failure = dropped.error();
            continue;
        }
        // Counts only objects whose file and row were both removed.
        freed += row.size;
    }
    if (first_failure) return fail(*first_failure);
    return freed;
}

Unit retain_clipboard_image_reference(Database& database, std::string_view session_id, std::string_view reference_id) {
    std::lock_guard cache_lock(terminal_image_cache_lock());
    auto conn = database.lock();
    // The update matches only an unreleased reference of this session while the session is not
    // removed.
    auto statement = prepared(conn.get(),
                              "UPDATE terminal_image_references SET retained = 1 WHERE id = ?1 AND session_id = ?2 AND "
                              "released_at_ms IS NULL AND NOT EXISTS (SELECT 1 FROM terminal_image_deleted_sessions d "
                              "WHERE d.session_id = ?2)",
                              {reference_id, session_id});
    if (!statement) return fail(statement.error());
    if (auto done = statement->run(); !done) return done;
    // Anything but one changed row (unknown id, other session, released reference, removed
    // session) is reported as a changed session.
    if (sqlite3_changes(conn.get()) != 1) return fail(std::string(kClipboardSessionChanged));
    return {};
}

// Runs in one transaction. Removed sessions get a tombstone and their live references a release
// time; present sessions lose the tombstone and their references are unreleased. Present is
// applied last, so an id in both lists ends up present.
Unit sync_clipboard_session_lists(Database& database, const std::vector<std::string>& present,
                                  const std::vector<std::string>& removed, std::int64_t now_ms) {
    std::lock_guard cache_lock(terminal_image_cache_lock());
    auto conn = database.lock();
    auto tx = Transaction::begin(conn.get());
    if (!tx) return fail(tx.error());
    for (const auto& id : removed) {
        if (auto done = run_sql(conn.get(), "INSERT OR IGNORE INTO terminal_image_deleted_sessions (session_id) VALUES (?1)", {id});
            !done)
            return done;
        if (auto done = run_sql(conn.get(),
                                "UPDATE terminal_image_references SET released_at_ms = ?2 WHERE session_id = ?1 AND "
                                "released_at_ms IS NULL",
                                {id}, now_ms);
            !done)
            return done;
    }
    for (const auto& id : present) {
        if (auto done = run_sql(conn.get(), "DELETE FROM terminal_image_deleted_sessions WHERE session_id = ?1", {id}); !done)
            return done;
        if (auto done = run_sql(conn.get(), "UPDATE terminal_image_references SET released_at_ms = NULL WHERE session_id = ?1", {id});
            !done)
            return done;
    }
    // Stamps and unstamps objects from the new reference state before the commit.
    if (auto done = mark_unreferenced_terminal_images(conn.get(), now_ms); !done) return done;
    return tx->commit();
}

// The aggregate always returns one row; COALESCE turns an empty table into zeros.
Result<ClipboardCacheStats> terminal_image_cache_stats(Database& database) {
    auto conn = database.lock();
    auto statement = Statement::cached(
        conn.get(),
        "SELECT COALESCE(SUM(size_bytes), 0), COALESCE(SUM(CASE WHEN legacy = 1 OR unreferenced_at_ms IS NULL THEN "
        "size_bytes ELSE 0 END), 0), COALESCE(SUM(CASE WHEN legacy = 1 THEN size_bytes ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN legacy = 0 AND unreferenced_at_ms IS NOT NULL THEN size_bytes ELSE 0 END), 0), COUNT(*) "
        "FROM terminal_image_objects");
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    ClipboardCacheStats stats;
    if (*row) {
        auto column = [&](int i) {
            const auto v = sqlite3_column_int64(statement->get(), i);
            return static_cast<std::uint64_t>(v < 0 ? 0 : v);
        };
        stats = {column(0), column(1), column(2), column(3), column(4)};
    }
    return stats;
}

Result<ClipboardCacheStatus> terminal_image_cache_status(const fs::path& dir, Database& database) {
    auto stats = terminal_image_cache_stats(database);
    if (!stats) return fail(stats.error());
    return ClipboardCacheStatus{dir.string(), *stats};
}

// Runs at startup with the cache lock held: imports the folder's files, drops ledger rows without
// a file, then purges.
Unit reconcile_terminal_image_cache(const fs::path& dir, Database& database, std::int64_t now_ms) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) return fail(entry_ec.message());
        // Directories and links are skipped, neither imported nor removed.
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        const std::string name = it->path().filename().string();
        if (is_partial_paste_file_name(name)) {
            if (auto removed = remove_terminal_image_file(dir, name); !removed) return removed;
        } else if (is_terminal_image_file_name(name)) {
            const auto size = fs::file_size(it->path(), entry_ec);
            if (entry_ec) return fail(entry_ec.message());
            auto conn = database.lock();
            // A file without a row becomes a legacy row (never stamped, so never expired); an
            // existing row only gets its size updated and keeps its legacy flag.
            if (auto done = run_sql(conn.get(),
                                    "INSERT INTO terminal_image_objects (file_name, size_bytes, legacy) VALUES (?1, ?2, 1) "
                                    "ON CONFLICT (file_name) DO UPDATE SET size_bytes = excluded.size_bytes",
                                    {name}, static_cast<std::int64_t>(size));
                !done)
                return done;
        }
    }
    // An error from opening or advancing the iterator ends the loop and is reported here.
    if (ec) return fail(ec.message());

    std::vector<ObjectRow> rows;
    {
        auto conn = database.lock();
        auto listed = list_expired_terminal_images(conn.get(), std::nullopt);
        if (!listed) return fail(listed.error());
        rows = std::move(*listed);
    }
    for (const auto& row : rows) {
        bool drop = !is_terminal_image_file_name(row.file_name);
        if (!drop) {
            const auto status = fs::symlink_status(dir / row.file_name, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
            // A row is dropped when its file is missing, whether the status call failed with
            // no_such_file_or_directory or returned a missing status.
            drop = ec || !fs::exists(status);
        } else {
            std::fprintf(stderr, "Dropping a clipboard image ledger row that names no cache file: %s\n", row.file_name.c_str());
        }
        if (drop) {
            auto conn = database.lock();
            if (auto done = delete_terminal_image_object(conn.get(), row.file_name); !done) return done;
        }
    }
    // Purging last lets the imported and dropped rows take part in this collection.
    auto purged = purge_terminal_image_cache(dir, database, now_ms, false);
    if (!purged) return fail(purged.error());
    return {};
}

// A null database starts nothing; when the cache folder cannot be resolved, reconciliation is
// skipped but the collector still starts.
void start_terminal_image_cache(std::shared_ptr<Database> database) {
    if (!database) return;
    if (auto dir = terminal_image_cache_dir()) {
        std::lock_guard lock(terminal_image_cache_lock());
        if (auto reconciled = reconcile_terminal_image_cache(*dir, *database, now_unix_ms()); !reconciled)
            std::fprintf(stderr, "Clipboard image cache reconciliation failed: %s\n", reconciled.error().c_str());
    }
    // The collector runs whatever the reconciliation found: a row it could not settle is tried
    // again every hour, and the other rows are collected meanwhile.
    std::thread([database] {
        // The thread holds a shared_ptr copy, so the database lives as long as the detached loop,
        // which never exits.
        for (;;) {
            // Sleeping first means the first periodic collection comes one period after start.
            std::this_thread::sleep_for(std::chrono::seconds(kClipboardCollectorPeriodSeconds));
            auto dir = terminal_image_cache_dir();
            // An unresolved cache folder skips this round only.
            if (!dir) continue;
            // The purge result is discarded; rows that fail are tried again next round.
            std::lock_guard lock(terminal_image_cache_lock());
            (void)purge_terminal_image_cache(*dir, *database, now_unix_ms(), false);
        }
    }).detach();
}

}  // namespace mivora

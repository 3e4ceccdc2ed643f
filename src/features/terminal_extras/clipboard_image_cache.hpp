#pragma once
// Images pasted into terminals, kept as files in a content-addressed cache folder
// ($XDG_CACHE_HOME/com.mivora.desktop/terminal-paste-images) with a ledger of three tables:
// objects (one row per file), references (one row per paste, by terminal session) and the sessions
// the interface reported removed. References the user keeps survive; unkept ones go 24 hours after
// their paste; files nothing has referenced for 7 days go with their rows. Legacy objects (files
// found without a row at start-up) are never collected.
//
// Locking: terminal_image_cache_lock() is taken first and held for every change of the cache; the
// database's own lock second, only around statements. Nothing lives in memory: the database is the
// whole state. The functions below that say "under the cache lock" expect the caller to hold it.
//
// Faults that would otherwise stick:
// - an object file whose content no longer matches its digest name (a corrupt or truncated file)
//   is written anew from the pasted bytes, so that image is not refused for ever;
// - a ledger row that cannot be collected (a name that is no cache file name, an entry that is not
//   a regular file) does not stop the collection of the rows after it, and a name that can never
//   name a cache file is dropped from the ledger; the hourly collector runs whatever start-up found.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace mivora {

inline constexpr std::string_view kClipboardImageUnsupported = "terminal.clipboardImageUnsupported";
inline constexpr std::string_view kClipboardImageTooLarge = "terminal.clipboardImageTooLarge";
inline constexpr std::string_view kClipboardImageInvalid = "terminal.clipboardImageInvalid";
inline constexpr std::string_view kClipboardCacheFull = "terminal.clipboardCacheFull";
inline constexpr std::string_view kClipboardSessionChanged = "terminal.clipboardSessionChanged";

inline constexpr std::size_t kClipboardImageMaxBytes = 10'485'760;
inline constexpr std::size_t kClipboardImageMaxBase64 = 13'981'016;
inline constexpr std::uint64_t kClipboardCacheLimitBytes = 524'288'000;
inline constexpr std::int64_t kClipboardPendingMs = 86'400'000;
inline constexpr std::int64_t kClipboardRetentionMs = 604'800'000;
inline constexpr std::uint64_t kClipboardRetentionDays = 7;
inline constexpr std::uint64_t kClipboardPendingHours = 24;
inline constexpr int kClipboardCollectorPeriodSeconds = 3600;
inline constexpr std::string_view kTerminalImageCacheFolder = "terminal-paste-images";

struct SavedClipboardImage {
    std::string path;
    std::string reference_id;
};

struct ClipboardCacheStats {
    std::uint64_t total = 0, protected_bytes = 0, legacy = 0, reclaimable = 0, count = 0;
};

struct ClipboardCacheStatus {
    std::string cache_path;
    ClipboardCacheStats stats;
};

json to_json(const SavedClipboardImage& saved);
json to_json(const ClipboardCacheStatus& status);

std::mutex& terminal_image_cache_lock();

// "<64 hex>.png|jpg|webp|gif" and "paste-<32 hex>.part".
bool is_terminal_image_file_name(std::string_view name);
bool is_partial_paste_file_name(std::string_view name);

// The extension for a MIME type of the accepted four, or kClipboardImageUnsupported.
Result<std::string> clipboard_image_extension(std::string_view mime_type);

// `cache_root`/terminal-paste-images, created with its parents; a symbolic link is refused.
Result<std::filesystem::path> terminal_image_cache_dir_in(const std::filesystem::path& cache_root);
// The same in the application's cache folder.
Result<std::filesystem::path> terminal_image_cache_dir();

// Takes the cache lock itself. `now_ms` is the paste's time.
Result<SavedClipboardImage> store_clipboard_image(Database& database, const std::filesystem::path& dir,
                                                  std::string_view session_id, std::string_view data_base64,
                                                  std::string_view mime_type, std::int64_t now_ms);

// Under the cache lock. Deletes expired unkept references and collects the objects unreferenced
// since the cut-off (now when forced, else 7 days ago). Every listed object is tried; the first
// failure is returned after the others were tried.
Result<std::uint64_t> purge_terminal_image_cache(const std::filesystem::path& dir, Database& database,
                                                 std::int64_t now_ms, bool force);

// Take the cache lock themselves.
Unit retain_clipboard_image_reference(Database& database, std::string_view session_id, std::string_view reference_id);
Unit sync_clipboard_session_lists(Database& database, const std::vector<std::string>& present,
                                  const std::vector<std::string>& removed, std::int64_t now_ms);

Result<ClipboardCacheStats> terminal_image_cache_stats(Database& database);
Result<ClipboardCacheStatus> terminal_image_cache_status(const std::filesystem::path& dir, Database& database);

// Under the cache lock: the start-up reconciliation of folder and ledger (partial files deleted,
// unknown object files registered as legacy, rows of missing files and rows that name no cache
// file dropped), then a collection.
Unit reconcile_terminal_image_cache(const std::filesystem::path& dir, Database& database, std::int64_t now_ms);

// The set-up step: reconciles (errors go to the error stream) and starts the hourly collector.
void start_terminal_image_cache(std::shared_ptr<Database> database);

}  // namespace mivora

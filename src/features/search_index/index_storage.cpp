/*
 * Manages where project indexes live on disk and how much room they take. A cache root holds a
 * marker file and folders named "v2/<SHA-256 of the project key>". The root is a custom folder
 * from the settings, or "search-index" in the application cache. Listing, sizing and removal check
 * entries with lstat, so links are not followed. Eviction deletes the least recently used indexes
 * until the total fits the quota, skipping busy projects and dropping the runtime state of those
 * it removes. Clearing and relocating refuse while a build or update runs. Afterwards they reset
 * the runtime, so every project starts over.
 */
#include "features/search_index/index_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/project_paths.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/content_search/content_search.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// lstat checks the entry itself: a symbolic link to a folder does not count as a folder here.
bool is_plain_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Matches the lowercase hexadecimal names project_index_dir produces; other lengths or uppercase
// are not the cache's own.
bool is_hex64(std::string_view name) {
    if (name.size() != 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lossy(const fs::path& p) {
    std::string out;
    std::string s = p.string();
    // invalid UTF-8 shown as U+FFFD
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any
        // other lead byte gives 0, which is invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // e.g. "a\xFFb" becomes "a", U+FFFD, "b": a bad or truncated sequence costs one
        // replacement per byte, and the scan resumes at the next byte.
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

// Compares whole components, so "/a/b" contains "/a/b/c" but not "/a/bc"; equal paths count as
// inside.
bool is_inside(const fs::path& outer, const fs::path& inner) {
    auto o = outer.lexically_normal(), n = inner.lexically_normal();
    auto oi = o.begin(), ni = n.begin();
    for (; oi != o.end(); ++oi, ++ni) {
        if (oi->empty()) continue;  // trailing separator
        if (ni == n.end() || *oi != *ni) return false;
    }
    return true;
}

// Deletes what the cache owns below `root`: project folders under "v2", staging folders of a
// move, the marker; then "v2" and the root if they are empty. Links are removed, never followed.
Unit remove_own_cache(const fs::path& root, std::string_view error_prefix) {
    // A missing root has nothing to remove and counts as success.
    if (!lexists(root)) return {};
    if (!is_plain_dir(root)) return fail(fmt::format("{}{}", error_prefix, "the cache root is not a folder"));
    std::error_code ec;
    fs::path v2 = root / "v2";
    if (is_plain_dir(v2)) {
        for (fs::directory_iterator it(v2, ec), end; !ec && it != end; it.increment(ec)) {
            // Only 64-hex plain folders are removed; other names and links under "v2" stay.
            if (!is_hex64(it->path().filename().string()) || !is_plain_dir(it->path())) continue;
            std::error_code rec;
            fs::remove_all(it->path(), rec);
            if (rec) return fail(fmt::format("{}{}", error_prefix, rec.message()));
        }
        fs::remove(v2, ec);  // only when empty
        ec.clear();
    }
    // Staging folders left by an interrupted move carry this prefix.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with(".mivora-search-index-moving-") && is_plain_dir(it->path())) fs::remove_all(it->path(), ec);
    }
    ec.clear();
    if (is_regular(root / kCacheRootMarker)) fs::remove(root / kCacheRootMarker, ec);
    ec.clear();
    fs::remove(root, ec);  // only when empty: whatever else lies there stays
    return {};
}

bool is_empty_dir(const fs::path& p, std::error_code& ec) {
    fs::directory_iterator it(p, ec);
    // On a read error it returns false with ec set, so callers check ec before trusting the
    // answer.
    return !ec && it == fs::directory_iterator();
}

}  // namespace

Result<SearchIndexStorageSettings> load_search_index_storage_settings(Database& database) {
    auto conn = database.lock();
    auto value = read_setting_as<SearchIndexStorageSettings>(conn.get(), kIndexStorageKey);
    if (!value) return fail(value.error());
    return value->value_or(SearchIndexStorageSettings{});
}

Result<fs::path> default_search_index_cache_root(const IndexHost& host) {
    if (!host.cache_dir) return fail(std::string("Failed to resolve application cache directory: no cache folder"));
    auto dir = host.cache_dir();
    if (!dir) return fail(fmt::format("Failed to resolve application cache directory: {}", dir.error()));
    return *dir / "search-index";
}

Result<fs::path> resolve_search_index_cache_root(const IndexHost& host, const SearchIndexStorageSettings& settings) {
    // A blank or whitespace-only custom root falls back to the default; a non-blank one is used as
    // stored, untrimmed.
    if (settings.cache_root && !trim_unicode_space(*settings.cache_root).empty()) return fs::path(*settings.cache_root);
    return default_search_index_cache_root(host);
}

Result<fs::path> current_search_index_cache_root(const IndexHost& host) {
    if (!host.database) return default_search_index_cache_root(host);
    auto settings = load_search_index_storage_settings(*host.database);
    if (!settings) return fail(settings.error());
    return resolve_search_index_cache_root(host, *settings);
}

Result<fs::path> project_index_dir(const IndexHost& host, const std::string& project_key) {
    auto root = current_search_index_cache_root(host);
    if (!root) return root;
    // The key's SHA-256 in hexadecimal names the folder under "v2", the layout
    // is_own_project_folder and remove_own_cache recognise.
    return *root / "v2" / sha256_hex_of({project_key});
}

Unit create_project_index_dir(const IndexHost& host, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Failed to create search index directory: {}", ec.message()));
    // `folder` is root/v2/<hash>, so two parents up is the cache root; the marker written there
    // lets a later relocation accept that folder while it is non-empty.
    auto root = folder.parent_path().parent_path();
    (void)host;
    if (!lexists(root / kCacheRootMarker)) std::ofstream(root / kCacheRootMarker) << "Mivora search index cache\n";
    return {};
}

std::uint64_t directory_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // Entries that vanish or cannot be read are skipped; links add nothing and are not
        // followed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
        else if (S_ISDIR(st.st_mode)) total += directory_size(it->path());
    }
    return total;
}

std::vector<IndexCacheEntry> list_project_indexes(const fs::path& root) {
    std::vector<IndexCacheEntry> out;
    std::error_code ec;
    // Walks two levels below the root, so any first-level folder is scanned, not only "v2"; a
    // folder counts only when it holds a regular index.sqlite3.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_plain_dir(it->path())) continue;
        std::error_code ec2;
        for (fs::directory_iterator jt(it->path(), ec2); !ec2 && jt != end; jt.increment(ec2)) {
            const fs::path folder = jt->path();
            if (!is_plain_dir(folder) || !is_regular(folder / "index.sqlite3")) continue;
            IndexCacheEntry entry{folder, directory_size(folder), 0};
            std::ifstream in(folder / "last-used");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string t(trim_unicode_space(text));
            // At most 19 digits stays below the 64-bit maximum, so stoull cannot overflow here.
            bool parsed = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                          t.size() <= 19;
            if (parsed) {
                entry.last_used_ms = std::stoull(t);
            } else {
                // Otherwise the database file's modification time in milliseconds is used; if stat
                // fails or the time is negative, last_used_ms stays 0 and the index sorts as
                // oldest.
                struct stat st {};
                if (::stat((folder / "index.sqlite3").c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
                    entry.last_used_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
            }
            out.push_back(std::move(entry));
        }
    }
    return out;
}

bool is_own_project_folder(const fs::path& root, const fs::path& folder) {
    // A lexical comparison: the folder must be a direct child of root/"v2".
    return folder.parent_path() == root / "v2" && is_hex64(folder.filename().string()) && is_plain_dir(folder);
}

Unit evict_old_indexes(const IndexHost& host, const SearchIndexState& state, const fs::path& keep) {
    auto settings = host.database ? load_search_index_storage_settings(*host.database)
                                  : Result<SearchIndexStorageSettings>(SearchIndexStorageSettings{});
    if (!settings) return fail(settings.error());
    auto root = resolve_search_index_cache_root(host, *settings);
    if (!root) return fail(root.error());
    auto entries = list_project_indexes(*root);
    std::uint64_t total = 0;
    for (auto& e : entries) total += e.size_bytes;
    // Oldest first; the stable sort keeps the listing order for ties.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.last_used_ms < b.last_used_ms; });
    // Folder name -> project key of the projects this process knows, and which of them are busy.
    std::unordered_map<std::string, std::string> key_of;
    std::unordered_map<std::string, bool> busy;
    {
        std::lock_guard guard(state.runtime->lock);
        for (auto& [key, entry] : state.runtime->entries) {
            auto name = sha256_hex_of({key});
            key_of[name] = key;
            // Projects still discovering or building are skipped below.
            busy[name] = entry.status.state == "preflight" || entry.status.state == "building";
        }
    }
    for (auto& entry : entries) {
        // e.g. with a quota of 1,024 MiB and indexes of 600, 500 and 300 MiB from oldest to
        // newest, the 1,400 MiB total is over the quota. The 600 MiB index goes, 800 MiB fits, and
        // the loop stops.
        if (total <= settings->quota_bytes) break;
        if (entry.path == keep) continue;
        if (!is_own_project_folder(*root, entry.path)) continue;
        auto name = entry.path.filename().string();
        // Folders of projects this process has no runtime entry for get an empty key and are
        // removed without runtime clean-up.
        std::string key = key_of.contains(name) ? key_of[name] : std::string();
        if (busy[name]) continue;
        if (!key.empty()) {
            // The pending map lock is held only inside get_pending_change_record; the record's
            // lock covers just this check, and a running update keeps its folder.
            auto record = get_pending_change_record(*state.pending, key);
            std::lock_guard guard(record->pending_lock);
            if (record->pending.update_running) continue;
        }
        std::error_code ec;
        fs::remove_all(entry.path, ec);
        if (ec) return fail(fmt::format("Failed to evict old search index {}: {}", entry.path.string(), ec.message()));
        total = total > entry.size_bytes ? total - entry.size_bytes : 0;
        if (!key.empty()) {
            // A known project loses its stop flag, watcher and status, so its next use starts from
            // scratch.
            request_index_stop(*state.runtime, key);
            remove_index_project_entry(*state.watchers, key);
            std::lock_guard guard(state.runtime->lock);
            state.runtime->entries.erase(key);
        }
    }
    return {};
}

Result<SearchIndexStorageStatus> search_index_storage_status(const IndexHost& host) {
    auto settings = host.database ? load_search_index_storage_settings(*host.database)
                                  : Result<SearchIndexStorageSettings>(SearchIndexStorageSettings{});
    if (!settings) return fail(settings.error());
    auto root = resolve_search_index_cache_root(host, *settings);
    if (!root) return fail(root.error());
    SearchIndexStorageStatus status;
    status.cache_root = lossy(*root);
    status.quota_bytes = settings->quota_bytes;
    for (auto& e : list_project_indexes(*root)) {
        status.used_bytes += e.size_bytes;
        ++status.project_count;
    }
    return status;
}

bool index_builds_active(const SearchIndexState& state) {
    {
        std::lock_guard guard(state.runtime->lock);
        // The runtime lock is released before the pending map lock is taken; under the latter each
        // record's lock is taken in turn.
        for (auto& [key, entry] : state.runtime->entries)
            if (entry.status.state == "preflight" || entry.status.state == "building") return true;
    }
    std::lock_guard guard(state.pending->lock);
    for (auto& [key, record] : state.pending->records) {
        std::lock_guard inner(record->pending_lock);
        if (record->pending.update_running) return true;
    }
    return false;
}

Unit copy_cache_directory(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(fmt::format("Failed to create cache directory {}: {}", destination.string(), ec.message()));
    fs::directory_iterator it(source, ec);
    if (ec) return fail(fmt::format("Failed to read cache directory {}: {}", source.string(), ec.message()));
    // An error while advancing ends the walk.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path from = it->path();
        // Only plain folders and regular files are copied; links and special files are skipped.
        if (is_plain_dir(from)) {
            auto copied = copy_cache_directory(from, destination / from.filename());
            if (!copied) return copied;
        } else if (is_regular(from)) {
            std::error_code cec;
            fs::copy_file(from, destination / from.filename(), fs::copy_options::overwrite_existing, cec);
            if (cec) return fail(fmt::format("Failed to copy cache entry {}: {}", from.string(), cec.message()));
        }
    }
    return {};
}

void reset_search_index_runtime(const SearchIndexState& state) {
    {
        std::lock_guard guard(state.runtime->lock);
        // Stop flags are raised before the entries go, so work still holding a flag ends even
        // though the map has forgotten it.
        for (auto& [key, entry] : state.runtime->entries) entry.stop->store(true);
        state.runtime->entries.clear();
    }
    std::unordered_map<std::string, IndexWatcherEntry> dropped;
    {
        std::lock_guard guard(state.watchers->lock);
        // Swapped out under the lock and destroyed when `dropped` leaves scope, after the lock is
        // released; each destructor stops its worker and closes its channel.
        dropped.swap(state.watchers->entries);
    }
}

Result<SearchIndexStorageStatus> clear_search_index_cache(const IndexHost& host, const SearchIndexState& state) {
    // Refused while any project is in preflight or building, or any update runs.
    if (index_builds_active(state))
        return fail(std::string("Wait for active search index builds to finish before clearing the cache"));
    auto root = current_search_index_cache_root(host);
    if (!root) return fail(root.error());
    auto removed = remove_own_cache(*root, "Failed to clear search index cache: ");
    if (!removed) return fail(removed.error());
    // The runtime is reset after the files are gone, so no status refers to a removed index.
    reset_search_index_runtime(state);
    return search_index_storage_status(host);
}

Result<SearchIndexStorageStatus> relocate_search_index_cache(const IndexHost& host, const SearchIndexState& state,
                                                            std::optional<std::string> cache_root,
                                                            std::uint64_t quota_bytes) {
    if (quota_bytes < kMinimumIndexQuotaBytes) return fail(std::string("Search index cache limit must be at least 256 MiB"));
    if (index_builds_active(state))
        return fail(std::string("Wait for active search index builds to finish before moving the cache"));
    auto old_root = current_search_index_cache_root(host);
    if (!old_root) return fail(old_root.error());
    auto default_root = default_search_index_cache_root(host);
    if (!default_root) return fail(default_root.error());
    fs::path new_root = *default_root;
    // A missing or blank folder selects the default root.
    std::string trimmed = cache_root ? std::string(trim_unicode_space(*cache_root)) : std::string();
    if (!trimmed.empty()) {
        new_root = fs::path(trimmed);
        if (!new_root.is_absolute()) return fail(std::string("Search index cache folder must be an absolute path"));
        if (is_regular(new_root)) return fail(std::string("Search index cache folder points to a file"));
    }
    auto canon = [](const fs::path& p) { return canonicalize_simplified(p).lexically_normal(); };
    fs::path old_c = canon(*old_root), new_c = canon(new_root);
    // When both name the same folder nothing is moved; only the settings are written.
    bool same = old_c == new_c;
    // Nesting is rejected in both directions: copying into the old cache, or removing an old root
    // that contains the new one, would reach into the other.
    if (!same && (is_inside(old_c, new_c) || is_inside(new_c, old_c)))
        return fail(std::string("The selected index cache folder must not lie inside the current cache or contain it"));
    std::error_code ec;
    bool new_exists = lexists(new_root);
    if (!same && new_exists) {
        if (!is_plain_dir(new_root)) return fail(std::string("Search index cache folder points to a file"));
        bool empty = is_empty_dir(new_root, ec);
        if (ec) return fail(fmt::format("Failed to read destination cache directory: {}", ec.message()));
        // A folder that is neither empty nor a cache of ours is never taken over.
        if (!empty && !is_regular(new_root / kCacheRootMarker))
            return fail(std::string("The selected index cache folder is not empty"));
        // A non-empty cache folder is accepted only when no old cache exists; the move below is
        // then skipped and the folder is adopted as it is.
        if (!empty && lexists(*old_root)) return fail(std::string("The selected index cache folder is not empty"));
    }
    // An old root that was never created leaves nothing to copy.
    if (!same && is_plain_dir(*old_root)) {
        // The staging folder sits beside the destination, so the rename below stays in one parent
        // folder.
        fs::path staging =
            new_root.parent_path() / fmt::format(".mivora-search-index-moving-{}", now_unix_ms());
        // Only what is the cache's own moves: the layout folder and the marker.
        if (is_plain_dir(*old_root / "v2")) {
            auto copied = copy_cache_directory(*old_root / "v2", staging / "v2");
            if (!copied) return fail(copied.error());
        } else {
            fs::create_directories(staging, ec);
            if (ec) return fail(fmt::format("Failed to create cache directory {}: {}", staging.string(), ec.message()));
        }
        std::ofstream(staging / kCacheRootMarker) << "Mivora search index cache\n";
        // The destination here is absent or empty, since a non-empty one with an old cache was
        // refused, so removing it frees the name for the rename.
        if (new_exists) {
            fs::remove(new_root, ec);
            if (ec) return fail(fmt::format("Failed to prepare destination cache directory: {}", ec.message()));
        }
        fs::rename(staging, new_root, ec);
        if (ec) return fail(fmt::format("Failed to activate relocated index cache: {}", ec.message()));
        // The old cache is removed only after the new one is in place; a failure here leaves both.
        auto removed = remove_own_cache(*old_root, "Index cache was copied but the old cache could not be removed: ");
        if (!removed) return fail(removed.error());
    }
    SearchIndexStorageSettings settings;
    // The default root is stored as no custom root, so the setting keeps following the default.
    if (canon(new_root) != canon(*default_root)) settings.cache_root = new_root.string();
    settings.quota_bytes = quota_bytes;
    if (host.database) {
        auto conn = host.database->lock();
        auto written = write_setting_as(conn.get(), kIndexStorageKey, settings);
        if (!written) return fail(written.error());
    }
    // Every project is stopped and forgotten, so indexes are next opened from the new root.
    reset_search_index_runtime(state);
    // Listed folders lie two levels below the root, so this keep path matches none and every index
    // is open to eviction under the new quota.
    auto evicted = evict_old_indexes(host, state, new_root / ".no-active-index");
    if (!evicted) return fail(evicted.error());
    return search_index_storage_status(host);
}

}  // namespace mivora

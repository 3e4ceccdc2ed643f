#pragma once
// Where the per-project indexes live and how much room they may take: the storage setting, the
// cache root, the project folders ("v2/<64 hex>"), their sizes and last use, the eviction of the
// least recently used ones, and the three storage operations (status, move and quota, clear).
//
// Only what is the cache's own is ever deleted or moved: "v2/<64 hex>" project folders, staging
// folders of a move, and the marker file; never through a link. A root holds the marker file
// ".mivora-search-index" once an index was written there. Other files in a chosen root stay.
//
// Every function here touches the disk: run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/search_index/index_state.hpp"

namespace mivora {

inline constexpr std::uint64_t kDefaultIndexQuotaBytes = 5'368'709'120ULL;
inline constexpr std::uint64_t kMinimumIndexQuotaBytes = 268'435'456ULL;
inline constexpr const char* kIndexStorageKey = "searchIndex.storage";
inline constexpr const char* kCacheRootMarker = ".mivora-search-index";

struct SearchIndexStorageSettings {
    std::optional<std::string> cache_root;
    std::uint64_t quota_bytes = kDefaultIndexQuotaBytes;
};

struct SearchIndexStorageStatus {
    std::string cache_root;
    std::uint64_t quota_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t project_count = 0;
};

struct IndexCacheEntry {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    std::uint64_t last_used_ms = 0;
};

Result<SearchIndexStorageSettings> load_search_index_storage_settings(Database& database);
Result<std::filesystem::path> default_search_index_cache_root(const IndexHost& host);
Result<std::filesystem::path> resolve_search_index_cache_root(const IndexHost& host,
                                                              const SearchIndexStorageSettings& settings);
// The root of the current settings.
Result<std::filesystem::path> current_search_index_cache_root(const IndexHost& host);
// root/"v2"/sha256(key); not created.
Result<std::filesystem::path> project_index_dir(const IndexHost& host, const std::string& project_key);
// Creates the project folder and its parents, and the root's marker file.
Unit create_project_index_dir(const IndexHost& host, const std::filesystem::path& folder);

std::vector<IndexCacheEntry> list_project_indexes(const std::filesystem::path& root);
std::uint64_t directory_size(const std::filesystem::path& folder);
// True for root/"v2"/<64 lower-case hex> that is a real folder (not a link).
bool is_own_project_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

Unit evict_old_indexes(const IndexHost& host, const SearchIndexState& state, const std::filesystem::path& keep);
Result<SearchIndexStorageStatus> search_index_storage_status(const IndexHost& host);
bool index_builds_active(const SearchIndexState& state);
Unit copy_cache_directory(const std::filesystem::path& source, const std::filesystem::path& destination);

Result<SearchIndexStorageStatus> clear_search_index_cache(const IndexHost& host, const SearchIndexState& state);
Result<SearchIndexStorageStatus> relocate_search_index_cache(const IndexHost& host, const SearchIndexState& state,
                                                            std::optional<std::string> cache_root,
                                                            std::uint64_t quota_bytes);

// Stops every build and removes every runtime entry and watcher.
void reset_search_index_runtime(const SearchIndexState& state);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::SearchIndexStorageSettings> {
    static constexpr std::string_view name = "SearchIndexStorageSettings";
    using R = SearchIndexStorageSettings;
    static constexpr auto fields =
        std::make_tuple(field("cacheRoot", &R::cache_root), field("quotaBytes", &R::quota_bytes, kDefaulted));
};

template <>
struct mivora::JsonRecord<mivora::SearchIndexStorageStatus> {
    static constexpr std::string_view name = "SearchIndexStorageStatus";
    using R = SearchIndexStorageStatus;
    static constexpr auto fields =
        std::make_tuple(field("cacheRoot", &R::cache_root), field("quotaBytes", &R::quota_bytes),
                        field("usedBytes", &R::used_bytes), field("projectCount", &R::project_count));
};

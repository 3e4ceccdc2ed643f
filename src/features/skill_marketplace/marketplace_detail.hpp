#pragma once
// The detail of one marketplace skill from its code-hosting repository: the HEAD commit and its
// tree, the skill's folder, its SKILL.md proven against the tree's blob id, and a fallback preview
// (SKILL.md only, unproven: `previewOnly`) when the service fails for a transient reason. Results
// and trees are kept for 600 s in process-wide caches; nothing is written to disk.
#include <cstdint>
#include <string>
#include <vector>

#include "features/skill_marketplace/marketplace_cache.hpp"
#include "features/skill_marketplace/marketplace_search.hpp"

namespace mivora {

struct MarketDetail {
    MarketSkill skill;
    std::string content;
    std::uint64_t file_count = 0;
    std::vector<std::string> files;
    std::uint64_t total_bytes = 0;
    std::string source_url;
    bool preview_only = false;
};

struct TreeEntry {
    std::string path;
    std::string mode;
    std::string type;
    std::string sha;
    std::uint64_t size = 0;
};

struct RepositoryTree {
    std::string commit_sha;
    std::vector<TreeEntry> entries;
};

MarketplaceCache<MarketDetail>& skill_detail_cache();
MarketplaceCache<RepositoryTree>& repository_tree_cache();

// The git blob id of `body` in lower-case hexadecimal.
std::string git_blob_id(std::string_view body);
// A commit id from outside: 40 or 64 lower-case hexadecimal digits.
bool is_commit_id(std::string_view text);

Result<void> check_skill_manifest_limits(const std::vector<TreeEntry>& entries);

Result<MarketDetail> get_marketplace_skill_detail(const MarketplaceClient& client, const MarketSkill& skill, bool refresh);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::MarketDetail> {
    static constexpr std::string_view name = "MarketDetail";
    static constexpr auto fields = std::make_tuple(
        field("skill", &MarketDetail::skill), field("content", &MarketDetail::content),
        field("fileCount", &MarketDetail::file_count), field("files", &MarketDetail::files),
        field("totalBytes", &MarketDetail::total_bytes), field("sourceUrl", &MarketDetail::source_url),
        field("previewOnly", &MarketDetail::preview_only));
};

template <>
struct mivora::JsonRecord<mivora::TreeEntry> {
    static constexpr std::string_view name = "TreeEntry";
    static constexpr auto fields = std::make_tuple(
        field("path", &TreeEntry::path), field("mode", &TreeEntry::mode), field("type", &TreeEntry::type),
        field("sha", &TreeEntry::sha), field("size", &TreeEntry::size, kDefaulted));
};

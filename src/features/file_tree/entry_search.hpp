#pragma once
// Entry-name search: a depth-first walk of the whole project (skip-list folders are matched but
// not entered, links are never entered), every entry scored against the query, the 200 best kept.
// A folder that cannot be read is skipped, not fatal: the rest of the tree is still searched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "features/file_tree/project_paths.hpp"

namespace mivora {

inline constexpr std::size_t kEntrySearchLimit = 200;

// Whether the needle's code points occur in order in the haystack, and the characters skipped.
std::optional<std::uint64_t> subsequence_gap(std::string_view haystack, std::string_view needle);

// The score of a lower-cased name and relative path; none when the entry does not match.
std::optional<std::uint64_t> score_entry(std::string_view name, std::string_view rel, std::string_view needle);

Result<std::vector<FileTreeEntry>> search_project_entries(std::string_view project_path, std::string_view query);

}  // namespace mivora

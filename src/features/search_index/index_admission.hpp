#pragma once
// Which files of a project belong in its index, and the text the index stores for one file.
//
// The walker (full build, reconciliation): hidden files walked; ".rgignore", ".ignore" and, inside
// a git work tree, ".gitignore", ".git/info/exclude" and the global excludes obeyed (those of the
// root's parent folders too); links never followed; folders of the skip list never entered.
// A single changed path (incremental update): the same rules, with only the ignore files between
// the file and the root consulted.
//
// Everything here reads the disk; call it from a build, an update or another blocking job.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace mivora {

inline constexpr std::uint64_t kIndexFileSizeLimit = 5'242'880;

bool is_index_skip_dir(std::string_view name);
// A path below the root with a skip-list folder among its components (the root's own not counted).
bool is_internal_index_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The relative path "/"-separated, none for the root itself or a path outside it.
std::optional<std::string> index_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

struct IndexWalkItem {
    std::filesystem::path path;
    bool error = false;         // the walker could not read this entry or folder
    bool regular_file = false;  // false for links and other kinds
};
// Visits every entry in walk order; the visitor answers false to end the walk.
void walk_index_project(const std::filesystem::path& root, const std::function<bool(const IndexWalkItem&)>& visit);

// Nanoseconds since 1970 from a stat time, saturated; 0 before 1970.
std::int64_t modified_ns_of(std::int64_t seconds, std::int64_t nanoseconds);

enum class IgnoreDecision { ignored, reincluded, none };
IgnoreDecision match_ignore_file_upwards(const std::filesystem::path& root, const std::filesystem::path& path,
                                         std::string_view name);

struct IndexCandidate {
    std::filesystem::path path;
    std::string relative_path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};
std::optional<IndexCandidate> admit_index_path(const std::filesystem::path& root, const std::filesystem::path& path);

struct IndexText {
    std::string text;
    std::string encoding;
};
struct IndexSkip {
    std::string reason;
};
std::variant<IndexText, IndexSkip> read_index_text(const std::filesystem::path& path);

enum class ByteOrder { little, big };
std::variant<std::string, IndexSkip> decode_utf16_text(std::string_view bytes, ByteOrder order);

}  // namespace mivora

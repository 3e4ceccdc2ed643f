#pragma once
// The scan engine every content search ends in: a gitignore-aware parallel walk (of the scope, or
// of the index's candidate files), a whole-buffer line searcher over each admitted file, and the
// merge of each file's matches into the search's shared record, which counts, applies the limits
// and emits full batches of 200.
//
// Threads: min(max(n/2, 1), 6) walker threads, all joined before run_scan_engine returns. The
// shared context is behind one lock, held for one counter update or one merge (and while a full
// batch is emitted, so batches never interleave). The stop flag only goes from false to true; it
// is set by the first thread that sees the cancellation or a limit.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "features/content_search/content_search_records.hpp"
#include "features/content_search/pattern_matcher.hpp"
#include "features/content_search/search_globs.hpp"

namespace mivora {

inline constexpr std::uint64_t kTotalMatchLimit = 5'000;
inline constexpr std::uint64_t kFileSizeLimit = 5'242'880;
inline constexpr size_t kBatchSize = 200;

// Folders the scan never enters, compared without regard to ASCII letter case.
bool is_content_search_skip_dir(std::string_view name);

std::string search_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

using BatchEmitter = std::function<void(const ContentSearchBatch&)>;

struct ScanRequest {
    ContentSearchRequest request;
    std::string query;  // trimmed
    std::filesystem::path root;
    std::filesystem::path scope;
    // Index backend: the candidate files (each its own root); none = walk the scope.
    std::optional<std::vector<std::filesystem::path>> candidates;
    ContentSearchSummary summary;  // backend fields already chosen
    std::shared_ptr<CancelledIds> cancelled_ids;
    BatchEmitter emit;
    unsigned threads = 0;  // 0 = the default count
};

// The compiled filters of one search; errors carry the texts the command returns.
struct CompiledSearch {
    PatternMatcher search_regex;
    PatternMatcher line_matcher;
    GlobFilter include;
    GlobFilter exclude;
};
Result<CompiledSearch> compile_search(const ContentSearchRequest& request, std::string_view query);

// Runs the walk and the searches; returns the summary with counts and flags (durationMs is the
// caller's). Every batch has been emitted when it returns.
Result<ContentSearchSummary> run_scan_engine(ScanRequest scan, const CompiledSearch& compiled);

unsigned default_search_threads();

}  // namespace mivora

#pragma once
// The records of a content search: the request, the summary, the registry of running and
// cancelled searches, one match with its positions and context, one batch; and the per-file
// collector that the line searcher feeds, with the byte budget that bounds a search.
//
// Positions: lines from 1, columns from 1 in UTF-16 code units (a character above U+FFFF counts
// 2, a carriage return 1), over the decoded text of the file.
//
// A ContentMatchSink belongs to one worker thread. MatchBudget is shared by a search's threads and
// changed only atomically. ContentSearchState's two sets have one lock each, never held together.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"

namespace mivora {

struct ContentSearchRequest {
    std::string search_id;
    std::string project_path;
    std::optional<std::string> scope_path;
    std::string query;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
};

struct ContentSearchSummary {
    std::string search_id;
    std::uint64_t scanned_files = 0;
    std::uint64_t skipped_files = 0;
    std::uint64_t matched_files = 0;
    std::uint64_t match_count = 0;
    std::uint64_t duration_ms = 0;
    bool truncated = false;
    bool cancelled = false;
    std::string backend = "scan";
    std::optional<std::string> fallback_reason;
    std::optional<std::uint64_t> candidate_files;
    std::optional<std::uint64_t> index_generation;
    std::string index_state = "not_applicable";
};

struct ContentSearchMatch {
    std::string path;
    std::string relative_path;
    std::uint64_t line_number = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_line_number = 0;
    std::uint64_t end_column = 0;
    std::string line_text;
    std::uint64_t line_text_start_column = 0;
    bool line_text_truncated = false;
    std::vector<std::string> context_before;
    std::vector<std::string> context_after;
};

struct ContentSearchBatch {
    std::string search_id;
    std::vector<ContentSearchMatch> matches;
};

// The ids of cancelled searches, shared with every running search.
struct CancelledIds {
    std::mutex lock;
    std::set<std::string> ids;
};

struct ContentSearchState {
    std::shared_ptr<CancelledIds> cancelled_ids = std::make_shared<CancelledIds>();
    std::mutex active_lock;
    std::set<std::string> active_ids;
};

bool is_search_cancelled(CancelledIds& set, const std::string& id);

inline constexpr std::uint64_t kSearchBudgetBytes = 8'388'608;
inline constexpr std::uint64_t kFileBudgetBytes = 2'097'152;
inline constexpr std::uint64_t kPerFileMatchLimit = 5'000;
inline constexpr size_t kContextLines = 3;

struct MatchBudget {
    std::atomic<std::uint64_t> used{0};
    std::uint64_t limit = 0;
    static std::uint64_t limit_for(const std::string& search_id);
};

// Bytes of the text written as a JSON string; none when it cannot be written (invalid UTF-8).
std::optional<std::uint64_t> json_text_size(std::string_view text);
std::string_view truncate_at_char_boundary(std::string_view text, size_t n);

// Finds the matches of the search regex inside reported lines: (start, end) byte offsets, left to
// right, without overlaps. Returns false when matching failed (the file is then skipped).
using MatchFinder = std::function<bool(std::string_view text, std::vector<std::pair<size_t, size_t>>& out)>;

class ContentMatchSink {
public:
    ContentMatchSink(std::string path, std::string relative_path, const MatchFinder& finder, MatchBudget& budget,
                     CancelledIds& cancelled, const std::string& search_id);

    // The line searcher's callbacks; false stops the file's search.
    bool collect_line_matches(std::uint64_t first_line, std::string_view bytes);
    bool collect_context_line(std::uint64_t line, std::string_view bytes);
    void binary_data();
    void discard_file_matches();

    std::vector<ContentSearchMatch> records;
    bool skip = false;
    bool cancelled = false;
    bool limited = false;

private:
    std::optional<std::string> decode_sink_line(std::string_view bytes);
    std::optional<std::vector<std::string>> attach_context(std::uint64_t line, const std::string& text);
    void remember_before_line(std::uint64_t line, std::string_view text);
    bool charge(std::uint64_t bytes);

    std::string path_;
    std::string relative_path_;
    const MatchFinder& finder_;
    MatchBudget& budget_;
    CancelledIds& cancelled_ids_;
    const std::string& search_id_;
    std::optional<std::uint64_t> last_line_;
    std::uint64_t charged_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> before_;
    std::deque<size_t> after_;
};

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::ContentSearchRequest> {
    static constexpr std::string_view name = "ContentSearchRequest";
    using R = ContentSearchRequest;
    static constexpr auto fields = std::make_tuple(
        field("searchId", &R::search_id), field("projectPath", &R::project_path), field("scopePath", &R::scope_path),
        field("query", &R::query), field("caseSensitive", &R::case_sensitive), field("wholeWord", &R::whole_word),
        field("useRegex", &R::use_regex), field("includePatterns", &R::include_patterns),
        field("excludePatterns", &R::exclude_patterns));
};

template <>
struct mivora::JsonRecord<mivora::ContentSearchSummary> {
    static constexpr std::string_view name = "ContentSearchSummary";
    using R = ContentSearchSummary;
    static constexpr auto fields = std::make_tuple(
        field("searchId", &R::search_id), field("scannedFiles", &R::scanned_files), field("skippedFiles", &R::skipped_files),
        field("matchedFiles", &R::matched_files), field("matchCount", &R::match_count), field("durationMs", &R::duration_ms),
        field("truncated", &R::truncated), field("cancelled", &R::cancelled), field("backend", &R::backend),
        field("fallbackReason", &R::fallback_reason), field("candidateFiles", &R::candidate_files),
        field("indexGeneration", &R::index_generation), field("indexState", &R::index_state));
};

template <>
struct mivora::JsonRecord<mivora::ContentSearchMatch> {
    static constexpr std::string_view name = "ContentSearchMatch";
    using R = ContentSearchMatch;
    static constexpr auto fields = std::make_tuple(
        field("path", &R::path), field("relativePath", &R::relative_path), field("lineNumber", &R::line_number),
        field("startColumn", &R::start_column), field("endLineNumber", &R::end_line_number),
        field("endColumn", &R::end_column), field("lineText", &R::line_text),
        field("lineTextStartColumn", &R::line_text_start_column), field("lineTextTruncated", &R::line_text_truncated),
        field("contextBefore", &R::context_before), field("contextAfter", &R::context_after));
};

template <>
struct mivora::JsonRecord<mivora::ContentSearchBatch> {
    static constexpr std::string_view name = "ContentSearchBatch";
    using R = ContentSearchBatch;
    static constexpr auto fields = std::make_tuple(field("searchId", &R::search_id), field("matches", &R::matches));
};

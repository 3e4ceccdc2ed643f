#pragma once
// One content search from request to summary: the backend choice, the order of validation, the
// scan engine, and the registry of running and cancelled searches.
//
// The index backend asks the project's full-text index which files can hold the query and then
// searches only those (plus the files changed since the index was last updated); until a
// project's index is enabled and ready the choice falls back to the scan and names why in
// `fallbackReason`. Either way the same engine reads and matches every file.
//
// run_content_search blocks (it walks and reads the disk): call it on the blocking pool.
#include <functional>
#include <string>

#include "features/content_search/content_search_records.hpp"
#include "features/content_search/scan_engine.hpp"
#include "features/search_index/index_state.hpp"

namespace mivora {

struct BackendChoice {
    std::string backend = "scan";
    std::optional<std::string> fallback_reason;
    std::string index_state;
    std::optional<std::vector<std::filesystem::path>> candidates;
    std::optional<std::uint64_t> generation;
};

// The project's full-text index, when the application has one (absent: every search scans).
struct IndexBackendContext {
    IndexHost host;
    SearchIndexState state;
};

// Rules in order: regex, multi-line, too short (or NUL), then the project's index.
BackendChoice select_search_backend(const ContentSearchRequest& request, std::string_view trimmed_query,
                                    const IndexBackendContext* index = nullptr);

Result<ContentSearchSummary> run_content_search(const ContentSearchRequest& request,
                                                const std::shared_ptr<CancelledIds>& cancelled_ids,
                                                const BatchEmitter& emit, unsigned threads = 0,
                                                const IndexBackendContext* index = nullptr);

// The registry side of the two commands. begin_search registers the id (an error text when the
// registry cannot be used); the returned guard removes it from both sets however the search ends.
class ActiveSearchGuard {
public:
    ActiveSearchGuard(ContentSearchState& state, std::string id) : state_(&state), id_(std::move(id)) {}
    ActiveSearchGuard(ActiveSearchGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}
    ActiveSearchGuard(const ActiveSearchGuard&) = delete;
    ActiveSearchGuard& operator=(const ActiveSearchGuard&) = delete;
    ActiveSearchGuard& operator=(ActiveSearchGuard&&) = delete;
    ~ActiveSearchGuard();

private:
    ContentSearchState* state_;
    std::string id_;
};
ActiveSearchGuard begin_search(ContentSearchState& state, const std::string& id);
// Marks a running search cancelled; an id that is not running is not remembered.
void cancel_search(ContentSearchState& state, const std::string& id);

ContentSearchState& content_search_state();

}  // namespace mivora

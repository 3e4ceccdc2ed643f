/*
 * Registers the two search-in-files IPC commands. search_project_text registers the search id and
 * builds an emitter for match batches, plus an index context when the application holds index
 * state. It runs run_content_search on the blocking pool and waits for the result.
 * cancel_content_search marks a running id cancelled in the same registry.
 */
#include "features/content_search/content_search_commands.hpp"

#include <future>

#include "features/content_search/content_search.hpp"
#include "features/search_index/index_commands.hpp"

namespace mivora {

void register_content_search_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("search_project_text",
            [](ContentSearchRequest request, std::reference_wrapper<App> app) -> Result<ContentSearchSummary> {
                auto& state = content_search_state();
                // The guard lives until the handler returns, which is after the future completes.
                // The id therefore stays registered, and so cancellable, for the whole search.
                auto guard = begin_search(state, request.search_id);
                // The task gets its own owning copy of the cancelled set.
                auto cancelled = state.cancelled_ids;
                App* host = &app.get();
                // The emitter holds a raw pointer to the application and ignores the emit result.
                BatchEmitter emit = [host](const ContentSearchBatch& batch) {
                    (void)host->emit("content-search-batch", write_json_of(batch));
                };
                std::shared_ptr<IndexBackendContext> index;
                // Without SearchIndexState the context stays null, and the search scans; the index
                // state is copied into the context.
                if (auto state = host->try_state<SearchIndexState>())
                    index = std::make_shared<IndexBackendContext>(IndexBackendContext{index_host_of(*host), *state});
                auto promise = std::make_shared<std::promise<Result<ContentSearchSummary>>>();
                auto future = promise->get_future();
                // Every exception becomes a failed result, so the promise is always given a value
                // and the wait below always ends.
                TaskRuntime::shared().spawn_blocking([promise, request, cancelled, emit, index] {
                    try {
                        promise->set_value(run_content_search(request, cancelled, emit, 0, index.get()));
                    } catch (const std::exception& ex) {
                        promise->set_value(fail(std::string("Search task failed: ") + ex.what()));
                    } catch (...) {
                        promise->set_value(fail(std::string("Search task failed: unknown failure")));
                    }
                });
                // Blocks this handler until the blocking task has finished the search.
                return future.get();
            },
            arg<ContentSearchRequest>("request"), app_handle());
    // Quick: one insertion under a short lock.
    t.sync("cancel_content_search",
           [](std::string search_id) -> Unit {
               // The reply is the same whether or not the id was running.
               cancel_search(content_search_state(), search_id);
               return {};
           },
           arg<std::string>("searchId"));
}

}  // namespace mivora

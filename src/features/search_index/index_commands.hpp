#pragma once
// The search index commands: the project's status (which also brings an enabled project's index
// to life), switching indexing on and off, rebuild, pause, resume, delete; and the three storage
// commands of the cache (status, move and quota, clear).
//
// set_project_index_enabled and rebuild_project_index may restore a file or set up a watcher, so
// they answer later from the family's serial queue, in arrival order; pause and resume queue there
// too (the project path is resolved on the disk), so a pause never overtakes the enable before it.
#include "features/search_index/index_state.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// What the index needs of the application: its database, events, cache folder and blocking pool.
IndexHost index_host_of(host::App& app);

Result<ProjectSearchIndexStatus> set_project_index_enabled(const IndexHost& host, const SearchIndexState& state,
                                                           const std::string& project_path, bool enabled);
Result<ProjectSearchIndexStatus> rebuild_project_index(const IndexHost& host, const SearchIndexState& state,
                                                       const std::string& project_path);
Result<ProjectSearchIndexStatus> pause_project_index(const IndexHost& host, const SearchIndexState& state,
                                                     const std::string& project_path);
Result<ProjectSearchIndexStatus> resume_project_index(const IndexHost& host, const SearchIndexState& state,
                                                      const std::string& project_path);
Result<ProjectSearchIndexStatus> remove_project_index(const IndexHost& host, const SearchIndexState& state,
                                                      const std::string& project_path);

void register_search_index_commands(ipc::CommandTable& table);

}  // namespace mivora

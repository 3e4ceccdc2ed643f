#pragma once
// The search-in-files commands: search_project_text (answers with the summary while the matches
// arrive as "content-search-batch" events) and cancel_content_search.
#include "ipc/command_table.hpp"

namespace mivora {

void register_content_search_commands(ipc::CommandTable& table);

}  // namespace mivora

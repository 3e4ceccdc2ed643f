#pragma once
// The session title commands: a title for a session's first input, and Codex's thread names.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/session_titles/session_title_generation.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// A terminal session's title is derived here from the typed text; any other session's is asked of
// Claude through `state` (the application's TitleGenerationState::shared(), made on first use).
Result<ipc::Pending> generate_session_title(ipc::Answer<std::string> answer, std::string prompt, std::string path,
                                            std::optional<std::string> session_kind,
                                            const std::function<TitleGenerationState&()>& state);

Result<std::map<std::string, std::string>> read_codex_session_titles(std::vector<std::string> session_ids);

void register_session_title_commands(ipc::CommandTable& t);

}  // namespace mivora

#pragma once
#include <optional>
#include <string>
#include <vector>

namespace mivora {

// The command-line client face: returns an exit code when the first argument after the program
// name is "cli" (the client then ran to its end), otherwise nothing.
std::optional<int> run_runtime_cli(const std::vector<std::string>& args);

}  // namespace mivora

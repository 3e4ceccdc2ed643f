#include "features/runtime_link/runtime_cli.hpp"

#include <cstdio>

namespace mivora {

std::optional<int> run_runtime_cli(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "cli") return std::nullopt;
    std::fputs("mivora cli: the runtime command-line client is not part of this build yet\n", stderr);
    return 2;
}

}  // namespace mivora

/*
 * Puts runtime data in the application's data folder, replacing any cause with
 * "data_dir_unavailable", and names the descriptor file inside it.
 */
#include "core/runtime_paths.hpp"

#include "core/paths.hpp"

namespace mivora {

Result<std::filesystem::path> runtime_data_dir() {
    auto dir = app_data_dir();
    if (!dir) return fail("data_dir_unavailable");
    return dir;
}

Result<std::filesystem::path> runtime_descriptor_path() {
    auto dir = runtime_data_dir();
    if (!dir) return dir;
    return *dir / "runtime-v1.json";
}

}  // namespace mivora

#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace mivora {

// The runtime data folder, independent of the running application; "data_dir_unavailable" when the
// user's data folder cannot be resolved.
Result<std::filesystem::path> runtime_data_dir();
Result<std::filesystem::path> runtime_descriptor_path();

}  // namespace mivora

#pragma once
// What an interrupted atomic write leaves behind: temporary files under our own names in our own
// folders. They are removed at start once they are old enough that no write can still be using them.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace mivora {

// Removes, directly in the data folder, the shell-integration folders and the terminal recovery
// snapshot folder, the regular files whose name is one of our temporary names (write_file_atomic's,
// the snapshot writer's, the protection key's) and whose last change is more than `min_age` ago.
// Links, folders and every other name are left alone; a folder that is missing is skipped. Answers
// how many files were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& data_dir,
                                    std::chrono::seconds min_age = std::chrono::minutes(1));

}  // namespace mivora

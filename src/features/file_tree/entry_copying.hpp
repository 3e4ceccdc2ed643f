#pragma once
// Copying and moving entries into a folder of the project. A copy never overwrites: a taken name
// gets the next free "stem (n).ext"; links are never copied. Targets are created O_EXCL (files)
// or with mkdirat (folders) through a descriptor of the destination opened beneath the project
// folder, and moves use RENAME_NOREPLACE, so an entry that appears at the chosen name meanwhile is
// never replaced: the copy or move then fails with its own text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

// A free path in `folder` for `name`: the name itself, else "stem (n)ext" for n = 1 … 999.
Result<std::filesystem::path> unique_entry_name(const std::filesystem::path& folder, const std::string& name,
                                                const std::filesystem::path& source);

Result<std::vector<std::string>> copy_project_entries(std::string_view project_path,
                                                      const std::vector<std::string>& source_paths,
                                                      std::string_view destination_directory);
Result<std::vector<std::string>> move_project_entries(std::string_view project_path,
                                                      const std::vector<std::string>& source_paths,
                                                      std::string_view destination_directory);
Result<std::vector<std::string>> copy_external_entry(std::string_view project_path,
                                                     const std::vector<std::string>& source_paths,
                                                     std::string_view destination_directory,
                                                     const std::optional<std::string>& new_name);

}  // namespace mivora

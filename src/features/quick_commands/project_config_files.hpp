#pragma once
// The per-project configuration files in <project>/.mivora shared by quick commands and launchers:
// the containment checks of the folder and the file, a bounded read, and a replacing write through
// a temporary file in the same folder, flushed to disk before the rename.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

// Copies a project's file of that name from its former configuration folder into ".mivora" when
// the new file is missing. The application installs its migration at start-up (it lives above the
// features); until then nothing is copied.
using ProjectConfigMigration = std::function<Unit(const std::filesystem::path& project_dir, std::string_view file_name)>;
void set_project_config_migration(ProjectConfigMigration migration);
Unit migrate_project_config(const std::filesystem::path& project_dir, std::string_view file_name);

// Characters of valid UTF-8 text (Unicode scalar values).
std::size_t scalar_count(std::string_view text);

// True when every component of `root` begins `path` (both canonical).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

enum class ConfigLinkRule {
    // An existing item is followed; a dangling link fails with `dangling_text`.
    FollowLinks,
    // The item is looked up without following a final link; whatever is there (a dangling link
    // too) must resolve inside the project, else the system's text.
    ResolveAnything,
};

// <root>/.mivora/<name> once ".mivora" and then the file, where they exist, resolve inside `root`
// (canonical); `outside_text` when one leads out.
Result<std::filesystem::path> contained_config_file(const std::filesystem::path& root, std::string_view name,
                                                    ConfigLinkRule rule, std::string_view outside_text,
                                                    std::string_view dangling_text = {});

// The file's bytes, at most `limit` of them.
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

struct ConfigWriteTexts {
    std::string_view temp_prefix;        // ".quick-commands-": the name is prefix + pid + "-" + random + ".tmp"
    std::string_view no_parent;          // the whole text when the path has no parent
    std::string_view create_dir_prefix;  // each prefix is followed by the system's text
    std::string_view create_prefix;
    std::string_view write_prefix;
    std::string_view rename_prefix;
};

// Creates the parent folder, writes `text` to a new temporary file (exclusive create), flushes it,
// and renames it onto `path`. On failure the temporary file is removed and `path` is unchanged.
Unit write_config_file_replacing(const std::filesystem::path& path, std::string_view text,
                                 const ConfigWriteTexts& texts);

}  // namespace mivora

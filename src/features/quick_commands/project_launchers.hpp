#pragma once
// Project launchers: named groups of terminals kept in <project>/.mivora/launchers.json. This
// module stores, checks and resolves them; opening the terminals is the caller's business. It uses
// no database, no lock and no event: two saves write different temporary files and the later
// rename wins; a load sees the old or the new file, never part of one.
//
// Calls touch the disk: run them off the main thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

struct LauncherTerminal {
    std::string title;
    std::string directory;  // relative to the project
    std::string command;
};

struct ProjectLauncher {
    std::string id;
    std::string name;
    std::vector<LauncherTerminal> terminals;
};

struct LauncherFile {
    std::uint32_t version = 1;
    std::vector<ProjectLauncher> launchers;
};

struct PreparedTerminal {
    std::string title;
    std::string directory;  // absolute, resolved, inside the project
    std::string command;
};

// A relative folder: not empty, no leading slash or backslash, no colon, no ".." component
// (between slashes and backslashes), at most 1024 bytes.
bool is_launcher_directory(std::string_view directory);
Unit validate_launcher_file(const LauncherFile& file);
// Reads strictly: every key required, no other key, none twice.
Result<LauncherFile> read_launcher_file_json(const json& value);
// The pretty form with two spaces and the final line feed.
std::string render_launcher_file(const LauncherFile& file);

Result<std::filesystem::path> canonical_project_directory(std::string_view project_path);
Result<std::filesystem::path> project_launchers_path(const std::filesystem::path& project_dir);

Result<LauncherFile> load_project_launchers(std::string_view project_path);
Unit save_project_launchers(std::string_view project_path, const LauncherFile& document);
Result<std::vector<PreparedTerminal>> prepare_project_launcher(std::string_view project_path,
                                                               const ProjectLauncher& launcher);

template <>
struct JsonCodec<LauncherFile> {
    static Result<LauncherFile> read(const json& value) { return read_launcher_file_json(value); }
    static json write(const LauncherFile& file);
};

template <>
struct JsonCodec<ProjectLauncher> {
    static Result<ProjectLauncher> read(const json& value);
    static json write(const ProjectLauncher& launcher);
};

template <>
struct JsonRecord<PreparedTerminal> {
    static constexpr std::string_view name = "PreparedTerminal";
    static constexpr auto fields = std::make_tuple(field("title", &PreparedTerminal::title),
                                                   field("directory", &PreparedTerminal::directory),
                                                   field("command", &PreparedTerminal::command));
};

}  // namespace mivora

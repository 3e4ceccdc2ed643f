#pragma once
// Quick commands: short named commands kept per project in <project>/.mivora/quick-commands.json,
// plus the legacy global list ("quickCommands.terminalCommands") whose project entries move into
// the project's file, and the usage map ("quickCommands.usageByProject").
//
// Every call touches the disk or the database: run it off the main thread. The list operations
// (load, catalog, save, remove) hold one process-wide lock for their whole run, so migrations,
// edits and moves never interleave; inside it the Database lock is taken only around each setting
// read or write. The usage calls take the Database lock alone.
//
// Project identity on Linux: two project paths name the same project when their canonical forms
// (links resolved, trailing slashes dropped) are equal byte for byte. Paths returned to the caller
// (scopes, usage keys) stay exactly as the caller gave them.
//
// Legacy entries of a project are merged into its file by id whenever the project is loaded: an
// id the file already has is superseded (the file wins) and leaves the global list; a new id is
// appended. An entry that cannot be merged (it does not read, it breaks a rule, it repeats an id
// already merged, or the list would exceed 40) stays in the global list, and the load reports it
// beside the project's commands; the project stays usable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

class Database;

inline constexpr std::string_view kQuickCommandsUpdatedEvent = "quick-commands-updated";
inline constexpr std::string_view kGlobalQuickCommandsKey = "quickCommands.terminalCommands";
inline constexpr std::string_view kQuickCommandUsageKey = "quickCommands.usageByProject";
inline constexpr std::size_t kMaxQuickCommands = 40;
inline constexpr std::size_t kQuickCommandFileLimit = 1024 * 1024;

struct CommandDefinition {
    std::string id;
    std::string label;
    std::string action;
    std::string command;
    bool append_enter = true;
    std::optional<std::string> agent_id;

    bool operator==(const CommandDefinition&) const = default;
};

struct QuickCommandScope {
    std::string repository_id;
};

struct QuickCommand {
    CommandDefinition definition;
    QuickCommandScope scope;
};

struct ProjectCommandReadError {
    std::string project_path;
    std::string error;
};

struct QuickCommandCatalog {
    std::vector<QuickCommand> commands;
    std::vector<ProjectCommandReadError> errors;
};

using QuickCommandUsage = std::map<std::string, std::uint64_t>;
using QuickCommandUsageMap = std::map<std::string, QuickCommandUsage>;

// Reads one definition; `strict` rejects any key outside the six (the project file's rule).
Result<CommandDefinition> read_command_definition(const json& value, bool strict);
json write_command_definition(const CommandDefinition& definition);

// The canonical form compared by is_same_repository_path; the text as given (less trailing
// slashes) when it does not resolve.
std::string normalize_repository_path(std::string_view path);
bool is_same_repository_path(std::string_view a, std::string_view b);

// The project's file path after the containment checks of ".mivora" and the file.
Result<std::filesystem::path> project_quick_commands_path(std::string_view project_path);
// None when the file does not exist.
Result<std::optional<std::vector<CommandDefinition>>> read_project_command_file(const std::filesystem::path& path);
// The first rule broken, in list order.
Unit validate_command_definitions(const std::vector<CommandDefinition>& list);
// Validates, then writes through a temporary file in the same folder and a rename.
Unit write_project_command_file(const std::filesystem::path& path, const std::vector<CommandDefinition>& list);
std::string render_project_command_file(const std::vector<CommandDefinition>& list);

struct ProjectQuickCommands {
    std::vector<CommandDefinition> commands;
    // Why some legacy entries of the project stayed in the global list; none when all moved.
    std::optional<std::string> unmigrated;
};

// A project's list, with its legacy entries merged in first (see the header comment).
Result<ProjectQuickCommands> load_project_quick_commands(Database& database, std::string_view project_path);

using QuickCommandsChanged = std::function<void()>;

Result<std::vector<QuickCommand>> load_quick_commands(Database& database, const std::optional<std::string>& project);
Result<QuickCommandCatalog> load_quick_command_catalog(Database& database, const std::vector<std::string>& projects);
// `changed` runs after a successful write, while the list lock is still held.
Unit save_quick_command(Database& database, const QuickCommand& command,
                        const std::optional<QuickCommandScope>& previous_scope, const QuickCommandsChanged& changed);
Unit remove_quick_command(Database& database, std::string_view id, const QuickCommandScope& scope,
                          const QuickCommandsChanged& changed);

Result<QuickCommandUsage> load_quick_command_usage(Database& database, std::string_view project_path);
Result<std::uint64_t> record_quick_command_use(Database& database, std::string_view project_path,
                                               std::string_view command_id, std::uint64_t used_at);

template <>
struct JsonCodec<QuickCommandScope> {
    static Result<QuickCommandScope> read(const json& value);
    static json write(const QuickCommandScope& scope);
};

template <>
struct JsonCodec<QuickCommand> {
    static Result<QuickCommand> read(const json& value);
    static json write(const QuickCommand& command);
};

template <>
struct JsonRecord<ProjectCommandReadError> {
    static constexpr std::string_view name = "ProjectCommandReadError";
    static constexpr auto fields = std::make_tuple(field("projectPath", &ProjectCommandReadError::project_path),
                                                   field("error", &ProjectCommandReadError::error));
};

template <>
struct JsonRecord<QuickCommandCatalog> {
    static constexpr std::string_view name = "QuickCommandCatalog";
    static constexpr auto fields = std::make_tuple(field("commands", &QuickCommandCatalog::commands),
                                                   field("errors", &QuickCommandCatalog::errors));
};

}  // namespace mivora

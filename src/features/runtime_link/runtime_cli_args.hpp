#pragma once
// The command line of `mivora cli`, read from left to right, and the command it names. Every fault
// here is "invalid_arguments" (exit code 2), found before any descriptor is read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kInvalidArguments = "invalid_arguments";

struct RuntimeCliArguments {
    bool json = false;
    bool help = false;
    std::optional<std::string> runtime_file;
    std::optional<std::string> language;  // "zh-CN" or "en-US"
    std::optional<std::string> project;
    std::optional<std::string> terminal;
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> tail;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> positionals;
};

// The arguments after "cli". A repeated option keeps its last value.
Result<RuntimeCliArguments> parse_runtime_cli_arguments(const std::vector<std::string>& args);

// True when "--json" is one of the arguments (an argument fault is then answered in JSON too).
bool runtime_cli_wants_json(const std::vector<std::string>& args);

enum class RuntimeCliCommandKind { Help, Path, Install, Call };

// What to do: a local command, or one runtime call with its method and parameters.
struct RuntimeCliCommand {
    RuntimeCliCommandKind kind = RuntimeCliCommandKind::Help;
    std::string method;
    json params = json::object();
    // "terminal read": a success prints the output's text itself unless JSON was asked for.
    bool prints_text = false;
};

inline constexpr std::uint64_t kDefaultReadTail = 200;
inline constexpr std::uint64_t kDefaultReadLimit = 65536;

// The command the words and options name; options a command does not take, a cursor together
// with a tail, an empty terminal id and read limits out of range (tail 1-10000, limit 4-65536) are
// refused.
Result<RuntimeCliCommand> select_runtime_cli_command(const RuntimeCliArguments& arguments);

}  // namespace mivora

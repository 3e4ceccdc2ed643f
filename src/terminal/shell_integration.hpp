#pragma once
// Command boundaries from plain shells.
//
// A plain terminal started as "powershell" runs the user's own shell. When that shell is bash or
// zsh, it starts with a small start-up file of ours that first reads the user's usual one and then
// marks every prompt and every typed command in the output, so that the terminal view can tell
// where prompts begin and end and how each command ended. Each mark is ESC "]133;" text BEL:
//
//   "A;mivora=1;command-lifecycle=enabled"  a prompt begins
//   "B"                                     the prompt ends, typing begins
//   "C"                                     a typed non-blank command starts
//   "D;" + exit code                        that command ended (written at the next prompt)
//
// When that shell is pwsh, the same marks come from a PowerShell script carried in the environment
// variable MIVORA_POWERSHELL_COMPLETION_INTEGRATION and dot-sourced by a short loader; there "C"
// and "D" are written only when Enter is PSReadLine's standard accept-line, and every "A" says
// "command-lifecycle=enabled" or "disabled" accordingly.
//
// Other shells start as they are; their terminals report no boundaries.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kPromptStartMark = "\x1b]133;A;mivora=1;command-lifecycle=enabled\x07";
inline constexpr std::string_view kPromptEndMark = "\x1b]133;B\x07";
inline constexpr std::string_view kCommandStartMark = "\x1b]133;C\x07";

// Only plain terminals whose shell type and agent id are both "powershell" are marked.
bool wants_shell_integration(std::string_view shell_type, const std::optional<std::string>& agent_id);

// The folder of the start-up files, inside Mivora's own data folder.
std::filesystem::path shell_integration_dir(const std::filesystem::path& data_dir);

// The start-up file bash reads with "--rcfile".
std::string_view bash_integration_script();
inline constexpr std::string_view kPowerShellIntegrationVariable = "MIVORA_POWERSHELL_COMPLETION_INTEGRATION";
inline constexpr std::string_view kPowerShellIntegrationLoader =
    "if ($env:MIVORA_POWERSHELL_COMPLETION_INTEGRATION) { . "
    "([scriptblock]::Create($env:MIVORA_POWERSHELL_COMPLETION_INTEGRATION)) }";

// The script pwsh dot-sources from kPowerShellIntegrationVariable.
std::string_view powershell_integration_script();
// The ".zshenv" of the folder that zsh is started with as its ZDOTDIR.
std::string_view zsh_integration_script();

// Prepares `shell_name` ("bash", "zsh", "pwsh"; the shell program's file name) to start with the marks: the
// start-up files are written under `dir` (a private folder, files 0600, rewritten only when they
// differ) and `args` and `env` are changed to use them. For any other shell nothing changes. On
// failure `args` and `env` are left as they were.
Unit install_shell_integration(std::string_view shell_name, std::vector<std::string>& args,
                               std::vector<std::string>& env, const std::filesystem::path& dir);

}  // namespace mivora

#pragma once
// The three agents that are not wired through the shared hooks layout: Antigravity takes a named
// hook in its own hooks.json and, for its quota, a status-line command; OpenCode loads a plug-in
// file; Pi loads an extension file. Each installer runs under the installation lock of
// install_agent_status_hook and never uninstalls anything.
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/hook_install/agent_hook_install.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// The member of Antigravity's hooks.json that is ours ("bravelin-agent-status" was the former
// product's).
inline constexpr std::string_view kAntigravityHookName = "mivora-agent-status";

// The shell command with which Antigravity starts the shared hook script for `event`. The inline
// program gets the script's path hex-encoded (no character of it needs quoting) and sits in single
// quotes, since sh would break on its parentheses and semicolon; the comment names the script so
// that the entry is known as ours.
std::string antigravity_hook_command(const std::filesystem::path& script, std::string_view event);

// The status-line command: node and the status-line script's path, quoted for sh.
std::string antigravity_status_line_command(const std::filesystem::path& script);

// True when some member "command", at any depth of `value`, is text naming the shared hook script.
bool is_managed_antigravity_hook(const json& value);

Result<AgentHookStatus> install_antigravity_hook();
Result<AgentHookStatus> install_opencode_plugin();
Result<AgentHookStatus> install_pi_extension();

}  // namespace mivora

#pragma once
// The programs that the agents run to report to Mivora, as Mivora writes them out: the Claude Code
// hook, the shared hook of Codex, Qoder and Antigravity (both with the runtime-context step spliced
// in), the OpenCode status plug-in, the Pi status extension and the Antigravity status line. Their
// sources are the .cjs and .js files beside this header, embedded at build time; they run under the
// user's own `node` (OpenCode and Pi load theirs into their own process).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kClaudeHookScriptName = "mivora-hook.cjs";
inline constexpr std::string_view kAgentHookScriptName = "mivora-agent-hook.cjs";
inline constexpr std::string_view kOpenCodeStatusPluginName = "mivora-status.js";
inline constexpr std::string_view kPiStatusExtensionName = "mivora-agent-status.js";
inline constexpr std::string_view kAntigravityStatusLineScriptName = "mivora-antigravity-statusline.cjs";

// Files the status-line script keeps beside itself in the hook folder.
inline constexpr std::string_view kAntigravityUsageFileName = "antigravity-usage.json";
inline constexpr std::string_view kAntigravityOriginalStatusLineName = "antigravity-statusline-original.json";

// The first line of the Pi extension, by which an installed copy is known to be Mivora's.
inline constexpr std::string_view kPiStatusExtensionMarker = "// Mivora managed Pi status extension";

// Where the runtime-context step goes in both hook scripts, and where the digests and the post
// that the hook scripts, the plug-in and the extension share go in each of them.
inline constexpr std::string_view kRuntimeContextPlaceholder = "/* MIVORA_RUNTIME_CONTEXT */";
inline constexpr std::string_view kHookCommonPlaceholder = "/* MIVORA_HOOK_COMMON */";

// The texts as they are written out: every shared piece (hook-*.fragment.js) and the
// runtime-context step in place of its placeholder. Built once.
const std::string& claude_hook_script_text();
const std::string& agent_hook_script_text();
const std::string& opencode_status_plugin_text();
const std::string& pi_status_extension_text();
std::string_view antigravity_statusline_script_text();

// Writes the shared agent hook script into Mivora's hook folder (~/.mivora/agent-hooks) unless it
// is already there unchanged, and gives its path. Failures: "无法读取用户主目录", "创建 Agent Hook
// 目录失败: {cause}", or those of write_text_if_changed.
Result<std::filesystem::path> ensure_agent_hook_script();

}  // namespace mivora

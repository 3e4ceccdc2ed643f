#include "agents/hook_scripts/hook_scripts.hpp"

#include <exception>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_scripts/embedded_hook_scripts.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeContextFragmentName = "runtime-context.fragment.js";

// An embedded file by name. The names are fixed at build time, so a missing one is a build fault.
std::string_view embedded(std::string_view name) {
    for (const auto& file : embedded_hook_scripts())
        if (file.name == name) return file.text;
    std::terminate();
}

// The fragment without its leading indentation and final line break, so that it takes the
// placeholder's place on the placeholder's line.
std::string_view runtime_context_fragment() {
    std::string_view fragment = embedded(kRuntimeContextFragmentName);
    while (!fragment.empty() && (fragment.front() == ' ' || fragment.front() == '\t')) fragment.remove_prefix(1);
    while (!fragment.empty() && fragment.back() == '\n') fragment.remove_suffix(1);
    return fragment;
}

std::string with_runtime_context(std::string_view script) {
    std::string text(script);
    if (auto at = text.find(kRuntimeContextPlaceholder); at != std::string::npos)
        text.replace(at, kRuntimeContextPlaceholder.size(), runtime_context_fragment());
    return text;
}

}  // namespace

const std::string& claude_hook_script_text() {
    static const std::string text = with_runtime_context(embedded(kClaudeHookScriptName));
    return text;
}

const std::string& agent_hook_script_text() {
    static const std::string text = with_runtime_context(embedded(kAgentHookScriptName));
    return text;
}

std::string_view opencode_status_plugin_text() { return embedded(kOpenCodeStatusPluginName); }
std::string_view pi_status_extension_text() { return embedded(kPiStatusExtensionName); }
std::string_view antigravity_statusline_script_text() { return embedded(kAntigravityStatusLineScriptName); }

Result<fs::path> ensure_agent_hook_script() {
    auto dir = agent_hook_dir();
    if (!dir) return fail("无法读取用户主目录");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail_with("创建 Agent Hook 目录失败: ", ec.message());
    const fs::path path = *dir / kAgentHookScriptName;
    if (auto written = write_text_if_changed(path, agent_hook_script_text()); !written) return fail(written.error());
    return path;
}

}  // namespace mivora

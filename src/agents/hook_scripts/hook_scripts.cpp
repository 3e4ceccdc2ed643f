#include "agents/hook_scripts/hook_scripts.hpp"

#include <exception>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_scripts/embedded_hook_scripts.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// The pieces that several scripts share, by the placeholder comment that stands for each. A
// fragment takes its placeholder's place on the placeholder's line: its leading indentation and
// final line break go.
struct Splice {
    std::string_view placeholder;
    std::string_view fragment;
};
constexpr Splice kSplices[] = {
    {kHookCommonPlaceholder, "hook-common.fragment.js"},
    {"/* MIVORA_HOOK_INPUT */", "hook-input.fragment.js"},
    {kRuntimeContextPlaceholder, "runtime-context.fragment.js"},
};

// An embedded file by name. The names are fixed at build time, so a missing one is a build fault.
std::string_view embedded(std::string_view name) {
    for (const auto& file : embedded_hook_scripts())
        if (file.name == name) return file.text;
    std::terminate();
}

std::string_view fragment_text(std::string_view name) {
    std::string_view fragment = embedded(name);
    while (!fragment.empty() && (fragment.front() == ' ' || fragment.front() == '\t')) fragment.remove_prefix(1);
    while (!fragment.empty() && fragment.back() == '\n') fragment.remove_suffix(1);
    return fragment;
}

// The script `name` with every shared piece in place.
std::string assembled(std::string_view name) {
    std::string text(embedded(name));
    for (const auto& splice : kSplices)
        if (auto at = text.find(splice.placeholder); at != std::string::npos)
            text.replace(at, splice.placeholder.size(), fragment_text(splice.fragment));
    return text;
}

}  // namespace

const std::string& claude_hook_script_text() {
    static const std::string text = assembled(kClaudeHookScriptName);
    return text;
}

const std::string& agent_hook_script_text() {
    static const std::string text = assembled(kAgentHookScriptName);
    return text;
}

const std::string& opencode_status_plugin_text() {
    static const std::string text = assembled(kOpenCodeStatusPluginName);
    return text;
}

const std::string& pi_status_extension_text() {
    static const std::string text = assembled(kPiStatusExtensionName);
    return text;
}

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

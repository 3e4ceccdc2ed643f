/*
 * Installs Mivora's status reporting into three agents by writing files. For Antigravity it adds a
 * named hook to its hooks.json, sets a status-line command in the CLI settings, and strips managed
 * hooks from the legacy settings file. For OpenCode it writes a plug-in file, and for Pi an
 * extension file. Ownership is told by the script name inside command text, or by the Pi marker. A
 * user's entry at our hook name stops the install, while a user's status line is saved beside the
 * script before it is replaced. Each step returns at its first failure, and writes already made
 * stay in place.
 */
#include "agents/hook_install/native_agent_hooks.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_install/agent_hook_entries.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/random.hpp"
#include "core/shell_words.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Returned when any of the four home-derived paths cannot be resolved.
constexpr std::string_view kHomeUnreadable = "无法读取用户主目录";

// The events where earlier versions hooked Antigravity, in ~/.gemini/settings.json.
constexpr std::array<std::string_view, 4> kLegacyAntigravityEvents = {"BeforeAgent", "BeforeTool", "AfterTool",
                                                                      "AfterAgent"};

// Builds the value stored under our name in hooks.json: one array per event (PreInvocation, Stop),
// each holding a single command entry with the shared timeout, e.g. "Stop": [{type: command,
// command: "...antigravity Stop", timeout}].
json antigravity_named_hook(const fs::path& script) {
    json hook = json::object();
    for (const std::string_view event : {std::string_view("PreInvocation"), std::string_view("Stop")}) {
        hook[std::string(event)] = json::array({json{{"type", "command"},
                                                     {"command", antigravity_hook_command(script, event)},
                                                     {"timeout", kAgentHookTimeoutSeconds}}});
    }
    return hook;
}

// Both flags are set to true, and the command is the one from antigravity_status_line_command.
json antigravity_status_line(const fs::path& script) {
    return json{{"type", "command"},
                {"command", antigravity_status_line_command(script)},
                {"enabled", true},
                {"stack_with_default", true}};
}

// Whether settings.json's status line is ours (or an older copy of it).
bool is_managed_status_line(const json& status_line) {
    // A non-object such as null or a bare string counts as foreign, so it is saved as the user's
    // status line.
    if (!status_line.is_object()) return false;
    auto command = status_line.find("command");
    return command != status_line.end() && command->is_string() &&
           contains_managed_name(command->get_ref<const std::string&>(), kAntigravityStatusLineScriptName);
}

// Puts our status line into Antigravity's command-line settings, keeping the user's own (if it had
// one) beside our script, where the status-line script finds it and runs it too.
Unit install_antigravity_status_line(const fs::path& own_dir, const fs::path& settings_path) {
    const fs::path script = own_dir / kAntigravityStatusLineScriptName;
    // The script is written before settings.json is read, so a failed write leaves the settings
    // untouched.
    if (auto written = write_text_if_changed(script, antigravity_statusline_script_text()); !written) return written;
    auto settings = read_agent_hook_file(settings_path);
    if (!settings) return fail(std::move(settings.error()));
    // Only a foreign status line is saved. When ours is already set, as on a repeat install, the
    // earlier saved copy is kept rather than overwritten with our own entry.
    if (auto current = settings->find("statusLine"); current != settings->end() && !is_managed_status_line(*current)) {
        if (auto saved = write_agent_hook_file(own_dir / kAntigravityOriginalStatusLineName, *current); !saved)
            return saved;
    }
    (*settings)["statusLine"] = antigravity_status_line(script);
    // Every other key of the settings is written back as it was read.
    return write_agent_hook_file(settings_path, *settings);
}

// Removes what earlier versions hooked in ~/.gemini/settings.json; the file is only ever cleaned.
Unit clean_legacy_antigravity_settings(const fs::path& path) {
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, leaves nothing to clean and counts
    // as success.
    if (!fs::exists(path, ec) || ec) return {};
    auto read = read_agent_hook_file(path);
    if (!read) return fail(std::move(read.error()));
    json cleaned = *read;
    if (auto removed = remove_managed_hook_events(cleaned, kLegacyAntigravityEvents); !removed) return removed;
    // Comparing with the file as read skips the rewrite when none of our hooks were present.
    if (cleaned == *read) return {};
    return write_agent_hook_file(path, cleaned);
}

}  // namespace

// The path goes through to_hex, e.g. "/a" becomes "2f61". Node decodes it and splices it in at
// argv[1], so require loads the script and the script sees "antigravity" and the event as its
// following arguments.
std::string antigravity_hook_command(const fs::path& script, std::string_view event) {
    const std::string& path = script.native();
    return fmt::format(
        "node -e 'process.argv.splice(1,0,Buffer.from(\"{}\",\"hex\").toString());require(process.argv[1])/*{}*/' "
        "antigravity {}",
        to_hex(path.data(), path.size()), kAgentHookScriptName, event);
}

std::string antigravity_status_line_command(const fs::path& script) {
    return "node " + posix_double_quoted(script.native());
}

// Recurses without a depth limit: an array matches if any element does, and an object matches on
// its own "command" or on any member value.
bool is_managed_antigravity_hook(const json& value) {
    if (value.is_array()) {
        for (const auto& element : value)
            if (is_managed_antigravity_hook(element)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "command" && it->is_string()) {
            std::string command = it->get<std::string>();
            // Backslashes become slashes so the name matches whichever separator the stored path
            // uses.
            std::replace(command.begin(), command.end(), '\\', '/');
            if (contains_managed_name(command, kAgentHookScriptName)) return true;
        }
        if (is_managed_antigravity_hook(*it)) return true;
    }
    return false;
}

Result<AgentHookStatus> install_antigravity_hook() {
    auto hook_dir = antigravity_hook_dir();
    auto settings_path = antigravity_cli_settings_path();
    auto legacy_path = antigravity_legacy_settings_path();
    auto own_dir = agent_hook_dir();
    // All four paths are required before anything is written.
    if (!hook_dir || !settings_path || !legacy_path || !own_dir) return fail(std::string(kHomeUnreadable));

    auto script = ensure_agent_hook_script();
    if (!script) return fail(std::move(script.error()));
    const fs::path hooks_file = *hook_dir / "hooks.json";
    auto root = read_agent_hook_file(hooks_file);
    if (!root) return fail(std::move(root.error()));
    const std::string former = former_product_name(kAntigravityHookName);
    // The former product's entry is dropped only when it is ours; a user's entry of that name
    // stays.
    if (auto old = root->find(former); old != root->end() && is_managed_antigravity_hook(*old)) root->erase(old);
    const std::string name(kAntigravityHookName);
    // A user's entry at our name fails the install before hooks.json is written, although the
    // shared script was already written above.
    if (auto ours = root->find(name); ours != root->end() && !is_managed_antigravity_hook(*ours))
        return fail(fmt::format("Antigravity Hook 名称 {} 已被用户配置占用", name));
    (*root)[name] = antigravity_named_hook(*script);
    if (auto written = write_agent_hook_file(hooks_file, *root); !written) return fail(std::move(written.error()));

    // The status line and the legacy cleanup run after hooks.json is saved, so a failure here
    // leaves the new hook in place.
    if (auto installed = install_antigravity_status_line(*own_dir, *settings_path); !installed)
        return fail(std::move(installed.error()));
    if (auto cleaned = clean_legacy_antigravity_settings(*legacy_path); !cleaned)
        return fail(std::move(cleaned.error()));

    return AgentHookStatus{"antigravity", true, display_path(hooks_file),
                           "Antigravity CLI 已通过 PreInvocation/Stop 原生 Hook 接入运行、完成和错误状态；官方 Hook "
                           "暂无独立权限等待事件",
                           std::nullopt};
}

Result<AgentHookStatus> install_opencode_plugin() {
    auto dir = agent_config_dir(AgentConfigLocation::OpenCodeConfigDir);
    if (!dir) return fail(std::move(dir.error()));
    const fs::path plugins = *dir / "plugins";
    std::error_code ec;
    fs::create_directories(plugins, ec);
    if (ec) return fail_with("创建 OpenCode 插件目录失败: ", ec.message());
    // Unlike the Pi extension, an existing file at this path is overwritten without any ownership
    // check.
    const fs::path plugin = plugins / kOpenCodeStatusPluginName;
    if (auto written = write_text_if_changed(plugin, opencode_status_plugin_text()); !written)
        return fail(std::move(written.error()));
    // On Windows older versions kept the plug-in in the roaming application-data folder, and an
    // exact copy left there is removed; no version on Linux ever put one anywhere else.
    return AgentHookStatus{"opencode", true, display_path(plugin),
                           "已通过官方插件事件接入权限回复与工具生命周期，并按 permissionID/callID 关联恢复状态",
                           std::nullopt};
}

Result<AgentHookStatus> install_pi_extension() {
    auto dir = agent_config_dir(AgentConfigLocation::PiAgentDir);
    if (!dir) return fail(std::move(dir.error()));
    const fs::path extension = *dir / "extensions" / kPiStatusExtensionName;
    // A file of someone else's at our name is never overwritten, and neither is one whose owner
    // cannot be told because it cannot be read.
    std::error_code ec;
    if (fs::exists(extension, ec) && !ec) {
        auto bytes = read_config_file_bytes(extension);
        if (!bytes) return fail(fmt::format("读取 {} 失败: {}", extension.string(), bytes.error()));
        // Only a file beginning with the marker counts as ours, so an empty file at the path also
        // fails.
        if (!bytes->starts_with(kPiStatusExtensionMarker))
            return fail(fmt::format("Pi 扩展路径已被其他文件占用: {}", extension.string()));
    }
    if (auto written = write_text_if_changed(extension, pi_status_extension_text()); !written)
        return fail(std::move(written.error()));
    return AgentHookStatus{"pi", true, display_path(extension), "Pi 生命周期事件已连接任务开始、完成、中断与失败状态",
                           std::nullopt};
}

}  // namespace mivora

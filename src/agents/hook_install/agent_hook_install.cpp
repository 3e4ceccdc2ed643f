/*
 * Installs each supported agent's status hooks. install_hooks_of dispatches on the agent id: Codex
 * and Qoder go through install_hook_file on their shared-layout JSON, while Claude and the other
 * three agents go to their own installers. Every installation runs inside the process-wide
 * AgentHookInstallLock, so two installations never edit files at once. For Codex the order is
 * fixed: ensure the script, rewrite hooks.json, strip the old marker blocks from config.toml, then
 * read config.toml again. That final read feeds both the disabled check and the configuration id.
 */
#include "agents/hook_install/agent_hook_install.hpp"

#include <array>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_catalog/claude_default_hooks.hpp"
#include "agents/hook_install/agent_hook_entries.hpp"
#include "agents/hook_install/codex_hook_config.hpp"
#include "agents/hook_install/native_agent_hooks.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Each of these events gets one group of ours in Codex's hooks.json, with an empty matcher.
constexpr std::array<std::string_view, 5> kCodexEvents = {"UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                                          "PostToolUse", "Stop"};
// Earlier versions also hooked these for Codex.
constexpr std::array<std::string_view, 1> kFormerCodexEvents = {"SessionStart"};

// Qoder's events, each installed with the matcher "*".
constexpr std::array<std::string_view, 11> kQoderEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest",   "PermissionDenied", "PostToolUse",
    "PostToolUseFailure", "Elicitation", "ElicitationResult", "Stop", "StopFailure"};

// A text file's content; none when nothing is there. Failures are the cause alone.
Result<std::optional<std::string>> read_text_file(const fs::path& path) {
    std::error_code ec;
    // Only a file that exists reports no error here is treated as absent. When the existence check
    // itself fails, the read below runs and reports its own cause.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    auto bytes = read_config_file_bytes(path);
    if (!bytes) return fail(std::move(bytes.error()));
    // Bytes that are not UTF-8 are refused rather than handed on as text.
    if (find_utf8_error(*bytes)) return fail("the file is not valid UTF-8");
    return std::optional<std::string>(std::move(*bytes));
}

// Hooks of the shared layout in `file`: our group under each event, after the user's.
Result<json> install_hook_file(const fs::path& file, std::span<const std::string_view> former_events,
                               std::span<const std::string_view> events, const std::string& command,
                               std::string_view matcher) {
    // Former events are cleared before the current ones are installed, so an event that appears in
    // both lists still ends with exactly one group. Nothing is written when either step fails.
    auto root = read_agent_hook_file(file);
    if (!root) return root;
    if (auto removed = remove_managed_hook_events(*root, former_events); !removed) return fail(std::move(removed.error()));
    if (auto installed = install_agent_hook_entries(*root, events, command, matcher); !installed)
        return fail(std::move(installed.error()));
    if (auto written = write_agent_hook_file(file, *root); !written) return fail(std::move(written.error()));
    // The root as written is returned so the caller can fingerprint exactly what is now in the
    // file.
    return root;
}

Result<AgentHookStatus> install_codex_hooks() {
    auto home = agent_config_dir(AgentConfigLocation::CodexHome);
    if (!home) return fail(std::move(home.error()));
    const fs::path hooks_file = *home / "hooks.json";
    const fs::path config_file = *home / "config.toml";
    // The script is ensured before hooks.json is edited, because the command written there names
    // the script's path.
    auto script = ensure_agent_hook_script();
    if (!script) return fail(std::move(script.error()));
    auto root = install_hook_file(hooks_file, kFormerCodexEvents, kCodexEvents, agent_hook_command(*script, "codex"), "");
    if (!root) return fail(std::move(root.error()));

    // Earlier versions wrote their hooks into config.toml between marker lines; nothing goes there
    // any more. A file that cannot be read is left to the check below.
    if (auto text = read_text_file(config_file); text && *text) {
        std::string cleaned = remove_former_marker_blocks(**text);
        // The file is rewritten only when a block was actually removed.
        if (cleaned != **text)
            if (auto written = write_text_if_changed(config_file, cleaned); !written)
                return fail(std::move(written.error()));
    }
    // Read a second time so the checks below see the file after cleanup. A missing file becomes
    // empty text, which parses as an empty table and so as not disabled.
    auto config = read_text_file(config_file);
    if (!config) return fail(std::move(config.error()));
    const std::string config_text = config->value_or("");
    auto disabled = codex_hooks_disabled(config_text);
    if (!disabled) return fail(std::move(disabled.error()));
    // The id covers the Codex home, the hooks root just written, config.toml and the script text,
    // so a change to any one of them yields a new id.
    auto configuration_id = codex_configuration_id(*home, *root, config_text, agent_hook_script_text());
    if (!configuration_id) return fail(std::move(configuration_id.error()));

    return AgentHookStatus{"codex", true, display_path(hooks_file),
                           "Hook 配置已写入；请在 Codex /hooks 中审阅并信任，实际生效以收到回调为准",
                           CodexHookActivation{*disabled, std::move(*configuration_id)}};
}

Result<AgentHookStatus> install_qoder_hooks() {
    auto home = qoder_cn_home_dir();
    if (!home) return fail(std::move(home.error()));
    const fs::path settings_file = *home / "settings.json";
    auto script = ensure_agent_hook_script();
    if (!script) return fail(std::move(script.error()));
    // Qoder has no former events to clear, so an empty list is passed.
    auto root = install_hook_file(settings_file, {}, kQoderEvents, agent_hook_command(*script, "qoder"), "*");
    if (!root) return fail(std::move(root.error()));
    return AgentHookStatus{
        "qoder", true, display_path(settings_file),
        "Qoder CLI status is connected through its native lifecycle, permission, elicitation, stop, and failure hooks.",
        std::nullopt};
}

Result<AgentHookStatus> install_claude_hooks() {
    // Claude's hooks are configured elsewhere, and their status is only translated into an
    // AgentHookStatus here.
    auto status = configure_claude_hook();
    if (!status) return fail(std::move(status.error()));
    return claude_agent_hook_status(*status);
}

Result<AgentHookStatus> install_hooks_of(const std::string& agent_id) {
    if (agent_id == "claude") return install_claude_hooks();
    if (agent_id == "codex") return install_codex_hooks();
    if (agent_id == "qoder") return install_qoder_hooks();
    if (agent_id == "antigravity") return install_antigravity_hook();
    if (agent_id == "opencode") return install_opencode_plugin();
    if (agent_id == "pi") return install_pi_extension();
    return AgentHookStatus{agent_id, false, "", "该终端类型不需要 Agent 状态 Hook", std::nullopt};
}

}  // namespace

AgentHookInstallLock& agent_hook_install_lock() {
    // A function-local static, so it is built exactly once, on the first call, even when several
    // threads call at the same time.
    static AgentHookInstallLock lock;
    return lock;
}

AgentHookStatus claude_agent_hook_status(const HookStatus& status) {
    return AgentHookStatus{"claude", status.configured, status.config_path, std::nullopt, std::nullopt};
}

Result<AgentHookStatus> install_agent_status_hook(const std::string& agent_id) {
    // The lambda captures agent_id by reference, which stays valid because run calls it
    // synchronously while holding the lock.
    return agent_hook_install_lock().run<AgentHookStatus>([&] { return install_hooks_of(agent_id); });
}

}  // namespace mivora

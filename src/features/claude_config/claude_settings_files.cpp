/*
 * Resolves the three Claude settings file paths and writes a settings document. Project paths are
 * canonicalized before .claude is added, so different spellings of one project reach the same
 * files.
 */
#include "features/claude_config/claude_settings_files.hpp"

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "core/project_paths.hpp"
#include "features/mcp_servers/tool_file_write.hpp"

namespace mivora {
namespace fs = std::filesystem;

Result<fs::path> claude_settings_user_path() { return claude_user_settings_path(); }

fs::path claude_workspace_settings_path(const std::string& project) {
    return canonicalize_simplified(fs::path(project)) / ".claude" / "settings.json";
}

fs::path claude_local_settings_path(const std::string& project) {
    return canonicalize_simplified(fs::path(project)) / ".claude" / "settings.local.json";
}

// The object check is made here too, so no caller can write a non-object root. Serializing,
// creating the folder and writing each fail with their own message.
Unit write_claude_settings_file(const fs::path& path, const json& document) {
    if (!document.is_object())
        return fail_with("Claude 设置文件的根不是 JSON 对象，未写入: ", display_path(path));
    auto text = pretty_config_json(document);
    if (!text) return fail_with("序列化配置失败: ", text.error());
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail_with("创建目录失败: ", ec.message());
    }
    const std::string_view pieces[] = {*text};
    auto written = write_tool_file(path, pieces);
    if (!written) return fail_with("写入配置文件失败: ", written.error());
    return {};
}

}  // namespace mivora

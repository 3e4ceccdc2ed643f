/*
 * Finds, reads and writes the CLAUDE.md instruction files for the user, workspace and local
 * scopes. claude_md_path picks the file for a scope, and get_claude_md_detail fills a
 * ClaudeMdDetail from it, with the modification time from stat. save_claude_md creates the parent
 * folder, writes the content, and returns a fresh detail.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/agent_config/agent_config_paths.hpp"
#include "core/project_paths.hpp"
#include "features/claude_config/claude_settings_files.hpp"
#include "features/mcp_servers/tool_file_write.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Any stat failure, whatever its cause, counts as absent.
bool path_exists(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::int64_t> modified_ms(const fs::path& path) {
    struct stat st{};
    // A failed stat or a time before the epoch gives no time.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    // Seconds and nanoseconds become milliseconds: 1 s and 500000000 ns give 1500.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

Result<ClaudeMdLocation> claude_md_path(std::string_view scope, const OptionalProjectPath& project) {
    if (scope == "user") {
        auto folder = agent_config_dir(AgentConfigLocation::ClaudeConfigDir);
        if (!folder) return fail(folder.error());
        return ClaudeMdLocation{*folder / "CLAUDE.md", "user"};
    }
    if (scope == "workspace") {
        if (!project) return fail("当前未打开项目，无法读取项目级 CLAUDE.md");
        const fs::path root = canonicalize_simplified(fs::path(*project));
        const fs::path at_root = root / "CLAUDE.md";
        const fs::path in_dot_claude = root / ".claude" / "CLAUDE.md";
        // The root file wins when it exists. .claude/CLAUDE.md is chosen only when it exists and
        // the root file does not, so with neither file a save creates the root one.
        if (path_exists(at_root) || !path_exists(in_dot_claude)) return ClaudeMdLocation{at_root, "workspace-root"};
        return ClaudeMdLocation{in_dot_claude, "workspace-dot-claude"};
    }
    if (scope == "local") {
        if (!project) return fail("当前未打开项目，无法读取本地 CLAUDE.local.md");
        return ClaudeMdLocation{canonicalize_simplified(fs::path(*project)) / "CLAUDE.local.md", "local"};
    }
    return fail("无效的 CLAUDE.md 来源");
}

Result<ClaudeMdDetail> get_claude_md_detail(std::string_view scope, const OptionalProjectPath& project) {
    auto location = claude_md_path(scope, project);
    if (!location) return fail(location.error());
    ClaudeMdDetail detail;
    detail.scope = std::string(scope);
    detail.file_path = display_path(location->path);
    // A path with no parent falls back to itself.
    detail.directory_path = display_path(location->path.has_parent_path() ? location->path.parent_path() : location->path);
    detail.source = location->source;
    auto text = read_tool_file(location->path);
    if (!text) return fail_with("读取 CLAUDE.md 失败: ", text.error());
    // An empty inner optional means no file: exists stays false, content stays empty and there is
    // no time.
    if (*text) {
        detail.exists = true;
        detail.content = std::move(**text);
        detail.updated_at = modified_ms(location->path);
    }
    return detail;
}

Result<ClaudeMdDetail> save_claude_md(std::string_view scope, std::string_view content,
                                      const OptionalProjectPath& project) {
    auto location = claude_md_path(scope, project);
    if (!location) return fail(location.error());
    if (location->path.has_parent_path()) {
        std::error_code ec;
        // An existing folder is not an error; only a set error code fails the save.
        fs::create_directories(location->path.parent_path(), ec);
        if (ec) return fail_with("创建 CLAUDE.md 目录失败: ", ec.message());
    }
    const std::string_view pieces[] = {content};
    if (auto written = write_tool_file(location->path, pieces); !written)
        return fail_with("写入 CLAUDE.md 失败: ", written.error());
    // The detail is re-read, so exists, source and the updated time reflect the write.
    return get_claude_md_detail(scope, project);
}

}  // namespace mivora

#pragma once
// The hook view of every agent: which file carries an agent's hooks in the user's configuration and
// in the open project's, the hooks read from it as HookInfo records, one hook's detail, and the
// repair of Mivora's own status hook. Claude, Codex and Qoder share one hooks layout (read by
// collect_hook_details); Antigravity keeps named hook definitions; OpenCode's plug-in and Pi's
// extension have no entries and show up as one record each while their file exists.
//
// Everything here reads files (and the repair writes them): never on the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook_catalog/hook_records.hpp"
#include "core/result.hpp"

namespace mivora {

// "claude", "codex", "qoder", "antigravity", "opencode" or "pi", exactly as written; anything else
// fails with "该智能体不支持 Hook 设置".
Result<std::string> parse_hook_agent(std::string_view agent);

// The file that carries `agent`'s hooks in `scope` ("user" or "workspace"; else "无效的 Hook 来源").
// The workspace scope needs a project (a missing or blank one fails with the agent's own "当前未打开
// 项目…" message); the project folder is taken in its canonical form.
Result<std::filesystem::path> agent_hook_config_path(std::string_view agent, std::string_view scope,
                                                     const std::optional<std::string>& project_path);

// The hooks of one agent and scope with their raw configurations, in the file's walk order. A file
// that does not exist gives none; one that cannot be read or parsed fails.
Result<std::vector<HookInfo>> collect_agent_hook_infos(std::string_view agent, std::string_view scope,
                                                       const std::optional<std::string>& project_path);

// The user scope's hooks and, with a project, the workspace scope's, sorted by name.
Result<HookCatalog> list_agent_hooks(const std::string& agent, const std::optional<std::string>& project_path);

// The first hook of the scope whose id is `id`, with its raw configuration as text.
Result<HookDetail> get_agent_hook_detail(const std::string& agent, const std::string& scope, const std::string& id,
                                         const std::optional<std::string>& project_path);

// Installs Mivora's status hook of `agent` again (user scope only: "Mivora 默认 Hook 只允许安装到全局
// 用户配置") and returns the agent's catalog.
Result<HookCatalog> repair_agent_hooks(const std::string& agent, const std::string& scope,
                                       const std::optional<std::string>& project_path);

}  // namespace mivora

#pragma once
// Where every agent loads its skills from, per scope, and which agents read each of those folders.
//
// A skill root is a base folder with two children: "skills" (enabled skills) and "skills-disabled"
// (skills the user switched off). Codex and Pi share their roots, and Antigravity's workspace root
// is Codex's. Nothing here touches a skill folder; the workspace scope canonicalises the project
// path (which may read the disk), so callers run off the main thread.
//
//     auto root = skill_root_dirs(AgentKind::Claude, SkillScope::User, std::nullopt);
//     // root: Result<optional<SkillRootDirs>>: an error text, no root, or the two folders
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// The six agents in their sort order (also the order of every agent list of a skill).
enum class AgentKind { Claude, Codex, Qoder, Antigravity, OpenCode, Pi };
inline constexpr std::array<AgentKind, 6> kAllAgentKinds = {AgentKind::Claude,      AgentKind::Codex,
                                                            AgentKind::Qoder,       AgentKind::Antigravity,
                                                            AgentKind::OpenCode,    AgentKind::Pi};

// Workspace sorts before user.
enum class SkillScope { Workspace, User };

// "claude", "codex", "qoder", "antigravity", "opencode", "pi".
std::string_view agent_kind_name(AgentKind agent);
// The agent of an exact id; none for any other text.
std::optional<AgentKind> agent_kind_from_name(std::string_view name);
// "workspace", "user".
std::string_view skill_scope_name(SkillScope scope);

inline constexpr std::string_view kNoSkillRootError = "No skill directory is available for the current scope";

struct SkillRootDirs {
    std::filesystem::path enabled;   // base/"skills"
    std::filesystem::path disabled;  // base/"skills-disabled"
};

// The root of `agent` in `scope`. User scope resolves the home folder first (for every agent) and
// fails with "Unable to resolve the user home directory"; the agents' configuration folders fail
// as agent_config_dir does. Workspace scope gives no root without a project path (or a blank one)
// and otherwise joins the agent's folder to the canonical project path. Existence is not checked.
Result<std::optional<SkillRootDirs>> skill_root_dirs(AgentKind agent, SkillScope scope,
                                                     const std::optional<std::string>& project_path);

// The agents whose tools read the root of `agent` in `scope`, in AgentKind order.
std::vector<AgentKind> skill_effective_agents(AgentKind agent, SkillScope scope);

}  // namespace mivora

// JSON: the texts above; any other text is refused with an "unknown variant" description.
template <>
struct mivora::JsonCodec<mivora::AgentKind> {
    static Result<AgentKind> read(const json& v);
    static json write(AgentKind v) { return std::string(agent_kind_name(v)); }
};

template <>
struct mivora::JsonCodec<mivora::SkillScope> {
    static Result<SkillScope> read(const json& v);
    static json write(SkillScope v) { return std::string(skill_scope_name(v)); }
};

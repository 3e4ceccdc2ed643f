/*
 * Maps each agent and scope to the base folder holding its "skills" and "skills-disabled"
 * children, and reads and writes the agent and scope names used in JSON. User scope resolves the
 * home folder and then an agent-specific base; workspace scope joins a per-agent dot folder to the
 * canonical project path. skill_effective_agents lists which agents read a given root, so shared
 * folders show up under every agent that uses them.
 */
#include "features/skills/skill_roots.hpp"

#include <fmt/format.h>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/paths.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

std::string_view agent_kind_name(AgentKind agent) {
    switch (agent) {
        case AgentKind::Claude: return "claude";
        case AgentKind::Codex: return "codex";
        case AgentKind::Qoder: return "qoder";
        case AgentKind::Antigravity: return "antigravity";
        case AgentKind::OpenCode: return "opencode";
        case AgentKind::Pi: return "pi";
    }
    // Reached only for a value outside the six enumerators, such as a cast integer; it falls back
    // to "claude".
    return "claude";
}

std::optional<AgentKind> agent_kind_from_name(std::string_view name) {
    for (AgentKind agent : kAllAgentKinds)
        if (agent_kind_name(agent) == name) return agent;
    return std::nullopt;
}

std::string_view skill_scope_name(SkillScope scope) { return scope == SkillScope::User ? "user" : "workspace"; }

Result<std::optional<SkillRootDirs>> skill_root_dirs(AgentKind agent, SkillScope scope,
                                                     const std::optional<std::string>& project_path) {
    fs::path base;
    if (scope == SkillScope::User) {
        // The home folder is resolved even for Claude, Qoder and OpenCode, whose base comes from
        // other helpers, so a missing home fails the user scope for every agent.
        auto home = home_dir();
        if (!home) return fail(std::string(kHomeUnresolvedError));
        switch (agent) {
            case AgentKind::Claude: {
                auto dir = agent_config_dir(AgentConfigLocation::ClaudeConfigDir);
                if (!dir) return fail(dir.error());
                base = *dir;
                break;
            }
            case AgentKind::Codex:
            // Codex and Pi get the same home/.agents base, so their user roots are the same
            // folders.
            case AgentKind::Pi: base = *home / ".agents"; break;
            case AgentKind::Qoder: {
                auto dir = qoder_cn_home_dir();
                if (!dir) return fail(dir.error());
                base = *dir;
                break;
            }
            case AgentKind::Antigravity: base = *home / ".gemini" / "config"; break;
            case AgentKind::OpenCode: {
                auto dir = agent_config_dir(AgentConfigLocation::OpenCodeConfigDir);
                if (!dir) return fail(dir.error());
                base = *dir;
                break;
            }
        }
    } else {
        // A missing or blank project path (only Unicode spaces) is success with no root rather
        // than an error.
        if (!project_path || trim_unicode_space(*project_path).empty()) return std::optional<SkillRootDirs>();
        // Canonicalising makes different spellings of the same project give the same root.
        const fs::path project = canonicalize_simplified(fs::path(*project_path));
        switch (agent) {
            case AgentKind::Claude: base = project / ".claude"; break;
            case AgentKind::Codex:
            case AgentKind::Antigravity:
            case AgentKind::Pi: base = project / ".agents"; break;
            case AgentKind::Qoder: base = project / ".qoder"; break;
            case AgentKind::OpenCode: base = project / ".opencode"; break;
        }
    }
    // For Claude in workspace scope with project /w this gives /w/.claude/skills and
    // /w/.claude/skills-disabled.
    return std::optional<SkillRootDirs>(SkillRootDirs{base / "skills", base / "skills-disabled"});
}

std::vector<AgentKind> skill_effective_agents(AgentKind agent, SkillScope scope) {
    using enum AgentKind;
    const bool workspace = scope == SkillScope::Workspace;
    switch (agent) {
        // Claude's root is listed for OpenCode as well, in both scopes.
        case Claude: return {Claude, OpenCode};
        case Codex:
        case Pi:
            // The workspace .agents folder is the root of Codex, Antigravity and Pi, and OpenCode
            // is listed with them; in user scope Antigravity drops out because its user root is
            // under .gemini/config.
            if (workspace) return {Codex, Antigravity, OpenCode, Pi};
            return {Codex, OpenCode, Pi};
        case Qoder: return {Qoder};
        case Antigravity:
            if (workspace) return {Codex, Antigravity, OpenCode, Pi};
            // In workspace scope Antigravity uses .agents, so it shares Codex's list.
            return {Antigravity};
        case OpenCode: return {OpenCode};
    }
    return {};
}

Result<AgentKind> JsonCodec<AgentKind>::read(const json& v) {
    // A non-string value fails as a type mismatch before any name lookup.
    if (!v.is_string()) return type_mismatch(v, "enum AgentKind");
    const auto& word = v.get_ref<const std::string&>();
    if (auto agent = agent_kind_from_name(word)) return *agent;
    // The error names every accepted id, in AgentKind order.
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `claude`, `codex`, `qoder`, `antigravity`, `opencode`, `pi`", word));
}

Result<SkillScope> JsonCodec<SkillScope>::read(const json& v) {
    if (!v.is_string()) return type_mismatch(v, "enum SkillScope");
    const auto& word = v.get_ref<const std::string&>();
    if (word == "user") return SkillScope::User;
    if (word == "workspace") return SkillScope::Workspace;
    return fail(fmt::format("unknown variant `{}`, expected `user` or `workspace`", word));
}

}  // namespace mivora

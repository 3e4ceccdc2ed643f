#pragma once
// The managed runtime skill: the folder "mivora-runtime" with its "SKILL.md", placed into each
// agent's user-level skills folder, teaches the agents to read Mivora's runtime with `mivora cli`.
//
// A marker file beside the document (".mivora-managed.json": {"owner":…,"contentHash":…}) records
// that Mivora wrote the copy and the SHA-256 of the bytes it wrote. A copy whose document no longer
// has that hash was edited by the user; a folder of that name without our marker is the user's own;
// an entry of that name in the disabled-skills folder means the user switched it off. None of these
// is ever written to. Only an unchanged copy of ours is refreshed, and only when this build's text
// differs from it.
//
//     install_runtime_skills();                        // set-up: every configured agent
//     ensure_runtime_skill_for_agent("codex");         // a terminal spawn: the agent being started
//     install_runtime_skill_copy(skills, disabled);    // the CLI kit's own copy
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kRuntimeSkillName = "mivora-runtime";
inline constexpr std::string_view kLegacyRuntimeSkillName = "bravelin-runtime";
inline constexpr std::string_view kRuntimeSkillDocument = "SKILL.md";
inline constexpr std::string_view kRuntimeSkillMarker = ".mivora-managed.json";
inline constexpr std::string_view kLegacyRuntimeSkillMarker = ".bravelin-managed.json";
inline constexpr std::string_view kRuntimeSkillOwner = "com.mivora.desktop/runtime-skill";
inline constexpr std::string_view kLegacyRuntimeSkillOwner = "com.bravelin.desktop/runtime-skill";
inline constexpr std::string_view kLegacySkillModifiedError =
    "旧版运行时技能已被修改，保留原文件；请手动迁移为 mivora-runtime";

// The state of one copy, in the order of declaration that reports use.
enum class RuntimeSkillState { Installed, NotInstalled, Disabled, Modified, Conflict, Unavailable };

// "installed", "not_installed", "disabled", "modified", "conflict", "unavailable".
std::string_view runtime_skill_state_name(RuntimeSkillState state);

// The built-in "SKILL.md": every line ended by CR LF, the last one included.
const std::string& runtime_skill_text();

// The marker's content: who manages the copy and the lower-case hex SHA-256 of the document written.
struct ManagedSkill {
    std::string owner;
    std::string content_hash;
};

// {"owner":…,"contentHash":…}, compact, in that order.
std::string managed_skill_json(const ManagedSkill& marker);
// Both keys required as texts, others ignored; none for anything else.
std::optional<ManagedSkill> parse_managed_skill(std::string_view text);

// An agent's skills folder and disabled-skills folder (user scope).
struct RuntimeSkillDirs {
    std::filesystem::path skills;
    std::filesystem::path disabled;
};

// The folders of "claude", "codex", "qoder", "antigravity", "opencode" or "pi" (exact ids); none for
// any other id. Fails with "Unable to resolve the user home directory" when the folder needs the
// home folder and there is none.
Result<std::optional<RuntimeSkillDirs>> runtime_skill_dirs_for_agent(std::string_view agent_id);

// The state of `skill_dir` (a skills folder joined with "mivora-runtime") given the disabled-skills
// folder. Looks only, never follows a link, never fails.
RuntimeSkillState runtime_skill_status(const std::filesystem::path& skill_dir, const std::filesystem::path& disabled_dir);

// Installs or refreshes the skill in `skills_dir`, migrating a copy left under the former product's
// name first. Gives the state after the attempt (a disabled, modified, foreign or unreadable copy is
// reported and left as it is), or the failure's text; a failed fresh install leaves nothing behind.
// Callers hold runtime_skill_install_lock().
Result<RuntimeSkillState> install_runtime_skill(const std::filesystem::path& skills_dir,
                                                const std::filesystem::path& disabled_dir);

// The one process-wide lock around every install_runtime_skill.
std::mutex& runtime_skill_install_lock();

// install_runtime_skill under the lock, its resulting state dropped: the CLI kit's copy.
Unit install_runtime_skill_copy(const std::filesystem::path& skills_dir, const std::filesystem::path& disabled_dir);

// Installs for one agent ("claude" when none is named); an id that is not an agent's does nothing.
Unit ensure_runtime_skill_for_agent(const std::optional<std::string>& agent_id);

// Set-up: for "codex", "claude", "qoder", "antigravity", "opencode", "pi" in this order, installs for
// every agent whose base folder (the skills folder's parent) exists as a folder. Errors are dropped:
// a failing install never holds up the start.
void install_runtime_skills();

// What the runtime status reports of one agent's copy: its SKILL.md path (none when the agent's
// folders cannot be resolved) and its state (unavailable then).
struct AgentRuntimeSkill {
    std::optional<std::filesystem::path> document;
    RuntimeSkillState state = RuntimeSkillState::Unavailable;
};
AgentRuntimeSkill agent_runtime_skill(std::string_view agent_id);

}  // namespace mivora

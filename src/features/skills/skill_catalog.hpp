#pragma once
// The skill catalog: every skill folder of every agent and scope, described as `SkillInfo`, with a
// content fingerprint and the copies that exist more than once under one name.
//
// A skill is a folder holding a "SKILL.md". The catalog only reads: nothing here writes a file or
// creates a folder. Links are symbolic links, examined with lstat where a link is "not followed".
//
// Only regular files are ever opened (with O_NONBLOCK, checked with fstat): a "SKILL.md" that is a
// pipe, socket or device after links is refused with kSkillFileNotRegularError instead of blocking
// the call for good; such entries inside a skill folder do not enter the fingerprint.
//
// Every file of every skill is read in full on each call (nothing is cached), streamed through one
// SHA-256 in fixed-size pieces, so memory stays flat whatever the skills hold. Callers run this off
// the main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/skills/skill_roots.hpp"

namespace mivora {

inline constexpr std::string_view kSkillDocumentName = "SKILL.md";
inline constexpr std::string_view kInvalidSkillDirectoryName = "Invalid skill directory name";
inline constexpr std::string_view kSkillFileNotRegularError = "SKILL.md is not a regular file: {}";
inline constexpr std::string_view kNotUtf8Error = "stream did not contain valid UTF-8";

struct SkillInfo {
    std::string id;  // agent:scope:folderName
    std::string name;
    std::string description;
    bool enabled = true;
    SkillScope scope = SkillScope::User;
    AgentKind agent = AgentKind::Claude;
    std::vector<AgentKind> effective_agents;
    std::string conflict_status = "none";  // "none", "identical-copy", "diverged-copy", "runtime-conflict"
    std::vector<AgentKind> conflict_agents;
    std::vector<std::string> conflicting_paths;
    std::string content_fingerprint;  // lower-case hex SHA-256
    std::string folder_name;
    std::string file_path;           // folder/"SKILL.md" as joined
    std::string resolved_file_path;  // its canonical path
    bool entry_is_link = false;      // the folder itself is a link
    std::string source_dir;          // the folder's parent, or empty
    std::optional<std::int64_t> updated_at;  // ms since the epoch; none before it or when unreadable
};

struct SkillRootInfo {
    AgentKind agent = AgentKind::Claude;
    SkillScope scope = SkillScope::User;
    std::optional<std::string> enabled_dir;
    std::optional<std::string> disabled_dir;
};

struct SkillCatalog {
    std::vector<SkillInfo> skills;
    std::vector<SkillRootInfo> roots;
};

// The text of a regular file (links followed) as UTF-8: the operating system's message, the text
// above for something that is not a regular file, or kNotUtf8Error.
Result<std::string> read_skill_text(const std::filesystem::path& path);

// Every entry below `folder` that enters the fingerprint, in the order the file system lists them:
// links (never entered), regular files except ".DS_Store", and the contents of folders other than
// ".git", "node_modules", "target" and "__pycache__". Other kinds are left out.
Result<std::vector<std::filesystem::path>> collect_skill_files(const std::filesystem::path& folder);

// SHA-256 over the entries of collect_skill_files sorted by relative path (component by component,
// bytes): per entry its relative path ("/"-separated, lossy UTF-8), a zero byte, then "symlink\0"
// and the link's target text for a link or the file's bytes otherwise, then a zero byte.
Result<std::string> skill_content_fingerprint(const std::filesystem::path& folder);

// One skill folder with the text of its "SKILL.md"; the conflict members are left "none" and empty.
Result<SkillInfo> read_skill_info(AgentKind agent, SkillScope scope, bool enabled, const std::filesystem::path& folder,
                                  std::string_view skill_md_text);

// The skills of one skills folder: every sub-folder (links followed) holding a "SKILL.md". No
// folder, or one that does not exist, gives an empty list; any unreadable skill fails the scan.
Result<std::vector<SkillInfo>> scan_skill_folder(AgentKind agent, SkillScope scope,
                                                 const std::optional<std::filesystem::path>& folder, bool enabled);

// Marks the copies of one name per scope (groups keep their found order) and sorts the list:
// workspace first, then agent order, enabled first, then name by bytes.
void mark_skill_conflicts(std::vector<SkillInfo>& skills);

// The whole catalog: the twelve roots in agent order (workspace, then user), Pi's roots and
// Antigravity's workspace root listed but not scanned (they are Codex's folders).
Result<SkillCatalog> list_skills(const std::optional<std::string>& project_path);

// ---- addressing one skill folder ------------------------------------------------------------------

// A folder name is one path component: not empty, no "/" or "\", no drive prefix, not "." or "..".
Unit validate_skill_folder_name(std::string_view name);

// The enabled or disabled folder of the agent's root joined with the folder name; not checked for
// existence. kNoSkillRootError without a root.
Result<std::filesystem::path> skill_folder_path(AgentKind agent, SkillScope scope,
                                                const std::optional<std::string>& project_path,
                                                std::string_view folder_name, bool enabled);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::SkillInfo> {
    static constexpr std::string_view name = "SkillInfo";
    static constexpr auto fields = std::make_tuple(
        field("id", &SkillInfo::id), field("name", &SkillInfo::name), field("description", &SkillInfo::description),
        field("enabled", &SkillInfo::enabled), field("scope", &SkillInfo::scope), field("agent", &SkillInfo::agent),
        field("effectiveAgents", &SkillInfo::effective_agents), field("conflictStatus", &SkillInfo::conflict_status),
        field("conflictAgents", &SkillInfo::conflict_agents), field("conflictingPaths", &SkillInfo::conflicting_paths),
        field("contentFingerprint", &SkillInfo::content_fingerprint), field("folderName", &SkillInfo::folder_name),
        field("filePath", &SkillInfo::file_path), field("resolvedFilePath", &SkillInfo::resolved_file_path),
        field("entryIsLink", &SkillInfo::entry_is_link), field("sourceDir", &SkillInfo::source_dir),
        field("updatedAt", &SkillInfo::updated_at));
};

template <>
struct mivora::JsonRecord<mivora::SkillRootInfo> {
    static constexpr std::string_view name = "SkillRootInfo";
    static constexpr auto fields =
        std::make_tuple(field("agent", &SkillRootInfo::agent), field("scope", &SkillRootInfo::scope),
                        field("enabledDir", &SkillRootInfo::enabled_dir), field("disabledDir", &SkillRootInfo::disabled_dir));
};

template <>
struct mivora::JsonRecord<mivora::SkillCatalog> {
    static constexpr std::string_view name = "SkillCatalog";
    static constexpr auto fields =
        std::make_tuple(field("skills", &SkillCatalog::skills), field("roots", &SkillCatalog::roots));
};

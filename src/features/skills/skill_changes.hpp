#pragma once
// Changing the skill folders of the agents: moving a skill between "skills" and "skills-disabled",
// creating a skill from the template, creating a root folder, and installing one skill for several
// agents at once (a new one or a copy of a folder the user picked).
//
// Installation checks every target before it creates anything, reads each copy back, and deletes
// every skill folder it made when a later step fails (the last made first). The copy never follows
// a link: a source holding one anywhere (outside the skipped build and tool folders) installs
// nothing, and so does one holding a pipe, socket or device, refused before anything is created
// because copying it would block. Folders nested more than 32 levels below the skill fail the copy.
//
// Every call touches the disk and takes no lock; races are caught by the existence checks and by
// the creation or rename failing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/skills/skill_catalog.hpp"

namespace mivora {

inline constexpr std::string_view kDefaultSkillDescription =
    "Describe when this skill should be used and what it accomplishes.";
inline constexpr std::string_view kSkillNameEmpty = "Skill name cannot be empty";
inline constexpr std::string_view kSkillLinkedElsewhere =
    "Other skill entries link to this source; manage those entries first";

// Lower-case ASCII letters and digits, every run of anything else one "-", none at either end, at
// most 64 characters; "new-skill" when nothing is left.
std::string slugify_skill_name(std::string_view name);

// The "SKILL.md" text create_skill writes (nineteen lines, LF only).
std::string skill_template_text(std::string_view folder_name, std::string_view trimmed_name,
                                const std::optional<std::string>& description);

// The "SKILL.md" text install_skill writes for a new skill (ten lines, LF only).
std::string installed_skill_template_text(std::string_view folder_name, std::string_view trimmed_name,
                                          std::string_view description);

Result<SkillInfo> set_skill_enabled(AgentKind agent, SkillScope scope, const std::string& folder_name, bool enabled,
                                    bool next_enabled, const std::optional<std::string>& project_path);

Result<SkillInfo> create_skill(AgentKind agent, SkillScope scope, const std::string& name,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& project_path);

Result<std::string> ensure_skill_directory(AgentKind agent, SkillScope scope, bool enabled,
                                           const std::optional<std::string>& project_path);

struct SkillInstallRequest {
    std::vector<AgentKind> agents;
    SkillScope scope = SkillScope::User;
    std::string name;
    std::string description;
    std::optional<std::string> source_directory;
    std::optional<std::string> project_path;
};

// Copies the entries of `source` into the existing `destination`; see the header comment.
Unit copy_skill_directory(const std::filesystem::path& source, const std::filesystem::path& destination, int depth);

Result<std::vector<SkillInfo>> install_skill(const SkillInstallRequest& request);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::SkillInstallRequest> {
    static constexpr std::string_view name = "SkillInstallRequest";
    static constexpr auto fields = std::make_tuple(
        field("agents", &SkillInstallRequest::agents), field("scope", &SkillInstallRequest::scope),
        field("name", &SkillInstallRequest::name), field("description", &SkillInstallRequest::description),
        field("sourceDirectory", &SkillInstallRequest::source_directory),
        field("projectPath", &SkillInstallRequest::project_path));
};

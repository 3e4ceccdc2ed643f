#pragma once
// One skill's "SKILL.md" in the editor: loading it, checking its front matter, and saving it back
// with an optimistic concurrency check.
//
// The editor sends back the text and the resolved path it loaded. A save is refused with
// "skill_content_changed" when another program edited the file since, and with "skill_path_changed"
// when the file was removed or a link on its way now leads elsewhere; the file is then untouched.
// The new text goes to a temporary file created exclusively beside the real file (behind any links),
// with the real file's mode (and owner, when running as root), flushed to disk and renamed over it:
// the links stay links and a read-only file stays read-only.
//
// Saves are serialised by one process-wide lock; other programs are caught by the two checks, the
// second of them made after the temporary file is written. Every call here touches the disk.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/skills/skill_catalog.hpp"

namespace mivora {

inline constexpr std::string_view kSkillValidationFailed = "skill_validation_failed";
inline constexpr std::string_view kSkillPathChanged = "skill_path_changed";
inline constexpr std::string_view kSkillContentChanged = "skill_content_changed";

struct SkillDetail {
    SkillInfo skill;
    std::string content;
};

struct SkillValidation {
    // In order, at most two: "missingFrontmatter" or "malformedYaml" alone; else one of
    // "invalidName" / "nameMismatch" and then "invalidDescription".
    std::vector<std::string> issues;
    std::string name;
    std::string description;
};

struct SkillSaveRequest {
    AgentKind agent = AgentKind::Claude;
    SkillScope scope = SkillScope::User;
    std::string folder_name;
    bool enabled = true;
    std::optional<std::string> project_path;
    std::string content;
    std::string expected_content;
    std::string expected_resolved_path;
};

// Never fails.
SkillValidation validate_skill_content(std::string_view content, std::string_view folder_name);

Result<SkillDetail> get_skill_detail(AgentKind agent, SkillScope scope, const std::string& folder_name, bool enabled,
                                     const std::optional<std::string>& project_path);

// The canonical path of `document` when it still resolves to `expected_resolved_path` and holds
// exactly `expected_content`; else kSkillPathChanged / kSkillContentChanged (or a read failure).
Result<std::filesystem::path> check_skill_save_conflict(const std::filesystem::path& document,
                                                        std::string_view expected_content,
                                                        std::string_view expected_resolved_path);

// The lock every save holds from its validation to its end.
std::mutex& skill_save_lock();

Result<SkillDetail> save_skill_content(const SkillSaveRequest& request);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::SkillDetail> {
    static constexpr std::string_view name = "SkillDetail";
    static constexpr auto fields = std::make_tuple(field("skill", &SkillDetail::skill), field("content", &SkillDetail::content));
};

template <>
struct mivora::JsonRecord<mivora::SkillValidation> {
    static constexpr std::string_view name = "SkillValidation";
    static constexpr auto fields = std::make_tuple(field("issues", &SkillValidation::issues),
                                                   field("name", &SkillValidation::name),
                                                   field("description", &SkillValidation::description));
};

template <>
struct mivora::JsonRecord<mivora::SkillSaveRequest> {
    static constexpr std::string_view name = "SkillSaveRequest";
    static constexpr auto fields = std::make_tuple(
        field("agent", &SkillSaveRequest::agent), field("scope", &SkillSaveRequest::scope),
        field("folderName", &SkillSaveRequest::folder_name), field("enabled", &SkillSaveRequest::enabled),
        field("projectPath", &SkillSaveRequest::project_path), field("content", &SkillSaveRequest::content),
        field("expectedContent", &SkillSaveRequest::expected_content),
        field("expectedResolvedPath", &SkillSaveRequest::expected_resolved_path));
};

/*
 * Registers the skill editor's three IPC commands. Loading and saving a skill run through the
 * shared task runtime's blocking call, while validation runs inline because it only inspects text.
 */
#include "features/skill_editor/skill_editor_commands.hpp"

#include "core/task_runtime.hpp"
#include "features/skill_editor/skill_editor.hpp"

namespace mivora {

namespace {

using OptionalText = std::optional<std::string>;

Result<SkillDetail> get_skill_detail_command(AgentKind agent, SkillScope scope, std::string folder_name, bool enabled,
                                             OptionalText project) {
    // The by-value arguments are moved into the closure so the task owns its own strings.
    return TaskRuntime::shared().run_blocking<SkillDetail>(
        "get_skill_detail", [=, folder_name = std::move(folder_name), project = std::move(project)] {
            return get_skill_detail(agent, scope, folder_name, enabled, project);
        });
}

// Text work only: no file is touched.
Result<SkillValidation> validate_skill_content_command(std::string content, std::string folder_name) {
    // Validation issues are data in the returned SkillValidation, so this command itself always
    // succeeds.
    return validate_skill_content(content, folder_name);
}

Result<SkillDetail> save_skill_content_command(SkillSaveRequest request) {
    return TaskRuntime::shared().run_blocking<SkillDetail>(
        "save_skill_content", [request = std::move(request)] { return save_skill_content(request); });
}

}  // namespace

void register_skill_editor_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Loading and saving, which reach the disk, are registered async; the text-only check is
    // registered sync.
    t.async("get_skill_detail", get_skill_detail_command, arg<AgentKind>("agent"), arg<SkillScope>("scope"),
            arg<std::string>("folderName"), arg<bool>("enabled"), arg<OptionalText>("projectPath"));
    t.sync("validate_skill_content", validate_skill_content_command, arg<std::string>("content"),
           arg<std::string>("folderName"));
    t.async("save_skill_content", save_skill_content_command, arg<SkillSaveRequest>("request"));
}

}  // namespace mivora

/*
 * Binds the skill operations to IPC command names. register_skill_commands adds one async row per
 * operation, naming the JSON argument for each handler parameter, and each handler hands the real
 * work to TaskRuntime::shared().run_blocking under a task label equal to its command name.
 * Handlers take their arguments by value and move the strings and optionals into the closure, so
 * the work owns its inputs. The command handlers hold no state of their own.
 */
#include "features/skills/skill_commands.hpp"

#include "core/task_runtime.hpp"
#include "features/skills/skill_catalog.hpp"
#include "features/skills/skill_changes.hpp"

namespace mivora {

namespace {

using OptionalText = std::optional<std::string>;

// The project path is moved into the closure and only read there by list_skills.
Result<SkillCatalog> list_skills_command(OptionalText project) {
    return TaskRuntime::shared().run_blocking<SkillCatalog>(
        "list_skills", [project = std::move(project)] { return list_skills(project); });
}

Result<SkillInfo> set_skill_enabled_command(AgentKind agent, SkillScope scope, std::string folder_name, bool enabled,
                                            bool next_enabled, OptionalText project) {
    return TaskRuntime::shared().run_blocking<SkillInfo>(
        "set_skill_enabled", [=, folder_name = std::move(folder_name), project = std::move(project)] {
            return set_skill_enabled(agent, scope, folder_name, enabled, next_enabled, project);
        });
}

Result<SkillInfo> create_skill_command(AgentKind agent, SkillScope scope, std::string name, OptionalText description,
                                       OptionalText project) {
    return TaskRuntime::shared().run_blocking<SkillInfo>(
        "create_skill",
        [=, name = std::move(name), description = std::move(description), project = std::move(project)] {
            return create_skill(agent, scope, name, description, project);
        });
}

Result<std::vector<SkillInfo>> install_skill_command(SkillInstallRequest request) {
    // The whole request is moved into the closure and passed to install_skill by reference from
    // there.
    return TaskRuntime::shared().run_blocking<std::vector<SkillInfo>>(
        "install_skill", [request = std::move(request)] { return install_skill(request); });
}

Result<std::string> ensure_skill_directory_command(AgentKind agent, SkillScope scope, bool enabled, OptionalText project) {
    return TaskRuntime::shared().run_blocking<std::string>(
        "ensure_skill_directory",
        [=, project = std::move(project)] { return ensure_skill_directory(agent, scope, enabled, project); });
}

}  // namespace

// Each arg row lists its JSON keys in the same order as the handler's parameters, so adding or
// reordering a parameter means changing the row to match.
void register_skill_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("list_skills", list_skills_command, arg<OptionalText>("projectPath"));
    t.async("set_skill_enabled", set_skill_enabled_command, arg<AgentKind>("agent"), arg<SkillScope>("scope"),
            arg<std::string>("folderName"), arg<bool>("enabled"), arg<bool>("nextEnabled"),
            arg<OptionalText>("projectPath"));
    t.async("create_skill", create_skill_command, arg<AgentKind>("agent"), arg<SkillScope>("scope"),
            arg<std::string>("name"), arg<OptionalText>("description"), arg<OptionalText>("projectPath"));
    // install_skill takes one JSON object under "request", read through the JsonRecord of
    // SkillInstallRequest (keys agents, scope, name, description, sourceDirectory, projectPath).
    t.async("install_skill", install_skill_command, arg<SkillInstallRequest>("request"));
    t.async("ensure_skill_directory", ensure_skill_directory_command, arg<AgentKind>("agent"), arg<SkillScope>("scope"),
            arg<bool>("enabled"), arg<OptionalText>("projectPath"));
}

}  // namespace mivora

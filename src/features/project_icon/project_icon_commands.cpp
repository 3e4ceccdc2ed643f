/*
 * Registers the five project icon commands with the IPC table. Each handler runs its work through
 * TaskRuntime's blocking runner under a label, taking the Database from shared state where it
 * needs one. Save alone does more: once the update is stored, it emits kIconPreferenceUpdatedEvent
 * with the key and preference, outside the blocking call and after the Database lock is released,
 * then returns only the preference.
 */
#include "features/project_icon/project_icon_commands.hpp"

#include "features/project_icon/icon_detection.hpp"
#include "features/project_icon/icon_preferences.hpp"

namespace mivora {
namespace {

// Wraps fn in std::function, so one run_blocking<T> form serves every command.
template <class T, class Fn>
Result<T> blocking(std::string_view label, Fn&& fn) {
    return TaskRuntime::shared().run_blocking<T>(label, std::function<Result<T>()>(std::forward<Fn>(fn)));
}

}  // namespace

void register_project_icon_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("detect_project_icon",
            [](std::string project_path) {
                return blocking<std::optional<std::string>>(
                    "读取项目图标", [&]() -> Result<std::optional<std::string>> { return detect_project_icon(project_path); });
            },
            arg<std::string>("projectPath"));
    t.async("load_project_icon_preferences",
            [](std::reference_wrapper<Database> db, std::vector<LegacyProjectIcon> legacy) {
                return blocking<ProjectIconPreferences>("加载项目图标设置",
                                                        [&] { return load_project_icon_preferences(db.get(), legacy); });
            },
            state<Database>("database"), arg<std::vector<LegacyProjectIcon>>("legacyProjects"));
    t.async("ensure_project_icon_preference",
            [](std::reference_wrapper<Database> db, std::string project_path) {
                return blocking<ProjectIconPreference>("初始化项目图标设置",
                                                       [&] { return ensure_project_icon_preference(db.get(), project_path); });
            },
            state<Database>("database"), arg<std::string>("projectPath"));
    t.async("save_project_icon_preference",
            [](std::reference_wrapper<Database> db, std::string project_path, ProjectIconPreference preference,
               std::reference_wrapper<App> app) -> Result<ProjectIconPreference> {
                auto update = blocking<ProjectIconPreferenceUpdate>(
                    "保存项目图标设置", [&] { return save_project_icon_preference(db.get(), project_path, preference); });
                if (!update) return fail(update.error());
                (void)app.get().emit(std::string(kIconPreferenceUpdatedEvent), write_json_of(*update));
                return update->preference;
            },
            state<Database>("database"), arg<std::string>("projectPath"), arg<ProjectIconPreference>("preference"), app_handle());
    t.async("import_project_icon",
            [](std::string path) { return blocking<std::string>("导入项目图标", [&] { return import_project_icon(path); }); },
            arg<std::string>("path"));
}

}  // namespace mivora

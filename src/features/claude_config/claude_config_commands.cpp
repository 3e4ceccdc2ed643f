/*
 * Registers the Claude configuration commands in the IPC table. Each body runs on one shared
 * SerialQueue and is answered later as the named record type. Arguments are read by their JSON
 * names, and projectPath is optional.
 */
#include "features/claude_config/claude_config_commands.hpp"

#include <cstdlib>

#include "features/claude_config/claude_settings_files.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {

namespace {

// The function-local static is created once on first use and shared by all six commands, so their
// file reads and writes run one after another.
ipc::SerialQueue& claude_config_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

// Read each time a command runs, not at registration, so the value reflects the application's
// environment at call time.
std::optional<std::string> process_effort_level() {
    const char* value = std::getenv("CLAUDE_CODE_EFFORT_LEVEL");
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

void register_claude_config_commands(ipc::CommandTable& t) {
    using namespace ipc;
    using Project = OptionalProjectPath;
    // The process level is passed in, so a CLAUDE_CODE_EFFORT_LEVEL set on the application
    // outranks every settings file.
    t.sync("get_claude_effort_info",
           queued(claude_config_queue(),
                  [](Project project) { return get_claude_effort_info(project, process_effort_level()); }),
           answer_later<ClaudeEffortInfo>(), arg<Project>("projectPath"));
    t.sync("get_claude_md_detail",
           queued(claude_config_queue(),
                  [](std::string scope, Project project) { return get_claude_md_detail(scope, project); }),
           answer_later<ClaudeMdDetail>(), arg<std::string>("scope"), arg<Project>("projectPath"));
    t.sync("save_claude_md",
           queued(claude_config_queue(),
                  [](std::string scope, std::string content, Project project) {
                      return save_claude_md(scope, content, project);
                  }),
           answer_later<ClaudeMdDetail>(), arg<std::string>("scope"), arg<std::string>("content"),
           arg<Project>("projectPath"));
    // The answer after the write is the effective info, which the process level can still
    // override.
    t.sync("set_claude_effort_setting",
           queued(claude_config_queue(),
                  [](std::string level, Project project) {
                      return set_claude_effort_setting(level, project, process_effort_level());
                  }),
           answer_later<ClaudeEffortInfo>(), arg<std::string>("level"), arg<Project>("projectPath"));
    t.sync("get_claude_theme",
           queued(claude_config_queue(), [](Project project) { return get_claude_theme(project); }),
           answer_later<ClaudeThemeInfo>(), arg<Project>("projectPath"));
    t.sync("set_claude_theme",
           queued(claude_config_queue(),
                  [](std::string theme, Project project) { return set_claude_theme(theme, project); }),
           answer_later<ClaudeThemeInfo>(), arg<std::string>("theme"), arg<Project>("projectPath"));
}

}  // namespace mivora

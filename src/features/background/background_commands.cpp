#include "features/background/background_commands.hpp"

#include "features/background/background_settings.hpp"
#include "features/background/workspace_close.hpp"
#include "features/background/workspace_exit.hpp"

namespace mivora {

void register_background_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("get_background_settings", get_background_settings, state<Database>("database"));
    t.sync("set_background_settings", set_background_settings, arg<BackgroundSettings>("settings"),
           state<Database>("database"), app_handle());
    t.sync("complete_workspace_close", complete_workspace_close, calling_window(), arg<bool>("background"), app_handle());
    t.async("exit_background_application", exit_background_application, state<WorkspaceExitState>("state"),
            app_handle());
    t.sync("acknowledge_workspace_exit", acknowledge_workspace_exit, calling_window(),
           state<WorkspaceExitState>("state"), arg<std::string>("nonce"), arg<bool>("ready"));
}

}  // namespace mivora

#include "features/background/background_commands.hpp"

#include "features/background/background_settings.hpp"
#include "features/background/workspace_close.hpp"
#include "features/background/workspace_exit.hpp"
#include "features/settings/settings_queue.hpp"

namespace mivora {

void register_background_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Stored settings: the bodies run on the stored settings' queue, so a read sees an earlier change.
    t.sync("get_background_settings", queued(stored_settings_queue(), get_background_settings),
           answer_later<BackgroundSettings>(), state<Database>("database"));
    t.sync("set_background_settings", queued(stored_settings_queue(), set_background_settings), answer_later<void>(),
           arg<BackgroundSettings>("settings"), state<Database>("database"), app_handle());
    // Hiding and destroying are requests to the host. Destroying runs the window-destroyed clean-up
    // here, which keeps its fixed order up to the shut-down after the last window: its one upsert of
    // the last project (a single row) lands before the application may exit.
    t.sync("complete_workspace_close", complete_workspace_close, calling_window(), arg<bool>("background"), app_handle());
    t.async("exit_background_application", exit_background_application, state<WorkspaceExitState>("state"),
            app_handle());
    t.sync("acknowledge_workspace_exit", acknowledge_workspace_exit, calling_window(),
           state<WorkspaceExitState>("state"), arg<std::string>("nonce"), arg<bool>("ready"));
}

}  // namespace mivora

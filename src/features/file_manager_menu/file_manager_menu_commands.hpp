#pragma once
// The IPC commands of the file-manager entry and of handing paths to the desktop.
#include <cstdint>
#include <string>
#include <string_view>

#include "features/file_manager_menu/file_manager_menu.hpp"
#include "features/settings/settings_revision.hpp"
#include "core/json_codec.hpp"
#include "database/database.hpp"
#include "ipc/command_table.hpp"
#include "platform/opener.hpp"
#include "host/app.hpp"

namespace mivora {

inline constexpr std::string_view kExplorerContextMenuSettingKey = "general.explorerContextMenuEnabled";
inline constexpr std::string_view kExplorerContextMenuUpdatedEvent = "persistent-explorer-context-menu-updated";

struct PersistentExplorerContextMenuUpdate {
    std::uint64_t revision = 0;
    bool explorer_context_menu_enabled = true;
};

template <>
struct JsonRecord<PersistentExplorerContextMenuUpdate> {
    static constexpr std::string_view name = "PersistentExplorerContextMenuUpdate";
    static constexpr auto fields =
        std::make_tuple(field("revision", &PersistentExplorerContextMenuUpdate::revision),
                        field("explorerContextMenuEnabled", &PersistentExplorerContextMenuUpdate::explorer_context_menu_enabled));
};

// The stored "general.explorerContextMenuEnabled"; true when it was never stored.
Result<bool> read_explorer_context_menu_preference(Database& db);

// Changes the entry and the stored setting together, under the settings revision's lock; on
// success every window gets "persistent-explorer-context-menu-updated" with the next revision.
Unit set_explorer_context_menu_enabled(bool enabled, Database& db, host::App& app);
Unit set_explorer_context_menu_enabled_with(PersistentSettingsRevision& revision, const ExplorerMenuEnvironment& env,
                                            host::App& app, Database& db, bool enabled);

// Set-up: a stored opt-out is applied again (the entries removed wherever they came back). A read
// failure is returned; a failure to remove the entries is written to the error stream only.
Unit preserve_explorer_context_menu_opt_out(Database& db);
Unit preserve_explorer_context_menu_opt_out_in(const ExplorerMenuEnvironment& env, Database& db);

// Shows the path in the file manager: a file selected in its folder, a folder opened.
Unit open_in_explorer(std::string path);
// Opens the path with the application associated with its type.
Unit open_in_associated_application(std::string path);
Unit open_in_explorer_with(const platform::OpenerContext& context, std::string_view path);
Unit open_in_associated_application_with(const platform::OpenerContext& context, std::string_view path);

// The trimmed path in canonical form (links resolved); the trimmed text itself when it cannot be
// made canonical.
std::string canonical_or_trimmed(std::string_view path);

// Rows, in dispatch order: "open_in_explorer", "open_in_associated_application",
// "set_explorer_context_menu_enabled".
void register_explorer_commands(ipc::CommandTable& table);

}  // namespace mivora

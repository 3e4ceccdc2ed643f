#pragma once
// The IPC commands of the persistent settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/settings/persistent_settings.hpp"
#include "features/settings/settings_revision.hpp"
#include "database/database.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// Seeds an empty settings table once from `legacy_settings` (or the defaults); answers the stored
// settings either way.
Result<PersistentSettingsRecord> initialize_persistent_settings(Database& db,
                                                                std::optional<PersistentSettingsRecord> legacy_settings);

Result<PersistentSettingsRecord> get_persistent_settings(Database& db);

// Stores `settings` (or, with `changed_fields`, only those members over the stored settings),
// announces the stored result to every window and answers the new settings revision.
Result<std::uint64_t> save_persistent_settings(Database& db, PersistentSettingsRecord settings,
                                               std::optional<std::vector<std::string>> changed_fields, host::App& app);

// save_persistent_settings with a given revision object (the command uses the process-wide one).
Result<std::uint64_t> save_persistent_settings_with(PersistentSettingsRevision& revision, host::App& app, Database& db,
                                                    const PersistentSettingsRecord& settings,
                                                    const std::optional<std::vector<std::string>>& changed_fields);

// The stored settings with the members named in `changed_fields` taken from `settings`.
Result<PersistentSettingsRecord> merge_changed_settings(Database& db, const PersistentSettingsRecord& settings,
                                                        const std::vector<std::string>& changed_fields);

void register_settings_commands(ipc::CommandTable& table);

}  // namespace mivora

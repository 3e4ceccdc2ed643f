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
// settings either way. Legacy settings with a value out of its field's bounds are not used (one
// line on the error stream says which field).
Result<PersistentSettingsRecord> initialize_persistent_settings(Database& db,
                                                                std::optional<PersistentSettingsRecord> legacy_settings);

Result<PersistentSettingsRecord> get_persistent_settings(Database& db);

// Stores `settings` (or, with `changed_fields`, only those members over the stored settings),
// announces the stored result to every window and answers the new settings revision. A value it
// brings in that is out of its field's bounds (persistent_settings_limits.hpp) refuses the save
// with a text naming the field; nothing is written then.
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

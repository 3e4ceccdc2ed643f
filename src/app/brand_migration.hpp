#pragma once
// Taking over the data that the former product (Bravelin) left behind.
//
// At start-up each former folder is copied, only while its new folder is missing, into a staging
// folder beside the new place, stamped with "brand-migration.json" and moved into place by one
// folder rename that never replaces anything. The former data are only ever read: links are
// never followed, and the former database is read through SQLite's online backup.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kLegacyAppIdentifierPrefix = "com.bravelin.desktop";
inline constexpr std::string_view kMigrationRecordFileName = "brand-migration.json";
// The record at the top of every migrated folder: compact JSON, then one line feed (46 bytes).
inline constexpr std::string_view kMigrationRecord = "{\"from\":\"Bravelin\",\"to\":\"Mivora\",\"version\":1}\n";
inline constexpr std::string_view kMigrationStagingPrefix = ".mivora-migration-";

// The former identifier for `identifier`: "com.bravelin.desktop" followed by whatever follows
// "com.mivora.desktop" in it (empty in release builds); nothing when `identifier` does not begin
// with "com.mivora.desktop".
std::optional<std::string> legacy_app_identifier(std::string_view identifier);

// The folders that hold former and new data. Absent means the system could not resolve it.
struct MigrationBaseFolders {
    std::optional<std::filesystem::path> roaming_app_data;
    std::optional<std::filesystem::path> local_app_data;
    std::optional<std::filesystem::path> profile;
};

// Roaming and local application data are both $XDG_DATA_HOME (default ~/.local/share); the
// profile is the home folder.
MigrationBaseFolders resolve_migration_base_folders();

struct MigrationOptions {
    // The database copy fails when its backup has not got any further for this long: the former
    // product keeps the database locked, or keeps writing so that the backup keeps restarting.
    std::chrono::milliseconds backup_stall_limit{30'000};
    std::chrono::milliseconds backup_pause{20};
    int backup_pages_per_step = 128;
    // Clock and pause of the backup loop; steady_clock and a real sleep when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep_for;
    // Called with the former path before each entry (folder, database or file) is copied; an
    // error ends the copy as a failed copy of that entry would.
    std::function<Unit(const std::filesystem::path&)> before_copy_entry;
};

// Start-up: migrates the three folder pairs for `identifier` under the folders of this user.
Unit migrate_legacy_app_data(std::string_view identifier);
Unit migrate_legacy_app_data(std::string_view identifier, const MigrationBaseFolders& bases,
                             const MigrationOptions& options = {});

// One folder pair. Does nothing when anything (even a dangling link) is at `new_dir`, or when
// `former_dir` is not a folder (a link to a folder does not count).
Unit migrate_legacy_directory(const std::filesystem::path& former_dir, const std::filesystem::path& new_dir,
                              const MigrationOptions& options = {});

// Copies the content of `source` into the existing folder `destination` with the former names
// mapped ("bravelin.db" becomes "mivora.db"; links, launchers, the runtime descriptor and the
// database's -wal/-shm files are left out).
Unit copy_legacy_directory(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const MigrationOptions& options = {});

// Copies `file_name` from the project's ".bravelin" folder into its ".mivora" folder unless
// ".mivora" holds that name already in any form. `project_dir` is canonical. Never replaces a file.
Unit migrate_legacy_project_config(const std::filesystem::path& project_dir, std::string_view file_name);

}  // namespace mivora

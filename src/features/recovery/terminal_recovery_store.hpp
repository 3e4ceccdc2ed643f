#pragma once
// Terminal recovery snapshots: one file per (project, terminal session) in the folder
// "workspace-recovery" of the application data folder, kept across restarts. A snapshot holds at
// most 8 MiB of JSON; after every save the least recently written snapshots of other terminals are
// deleted until the folder holds at most 128 MiB of snapshots. One process-wide lock serialises
// every read and save, file work included.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "features/recovery/terminal_snapshot.hpp"

namespace mivora {

inline constexpr std::uint64_t kMaxTerminalRecoveryBytes = 8'388'608;
inline constexpr std::uint64_t kTerminalRecoveryBudgetBytes = 134'217'728;
inline constexpr std::string_view kTerminalRecoveryFolderName = "workspace-recovery";

// The snapshot file name of (project key, session id); the session id is checked first.
Result<std::string> validate_recovery_session_id(std::string_view project_path, std::string_view session_id);

// The canonical snapshot folder; none when it does not exist and `create` is false. The folder must
// be a real directory (not a link) whose canonical parent is the canonical data folder.
Result<std::optional<std::filesystem::path>> terminal_recovery_dir(const std::filesystem::path& app_data, bool create);

// Checks an untyped value as a terminal snapshot within this store's limits.
Result<RunnerOutputSnapshot> parse_terminal_recovery_snapshot(const json& value);

Unit store_terminal_recovery_snapshot(const std::filesystem::path& app_data, std::string_view project_path,
                                      std::string_view session_id, const json& value);

// Deletes the oldest snapshot files other than `target` until the folder's snapshots total at most
// `budget` bytes.
Unit enforce_terminal_recovery_budget(const std::filesystem::path& folder, const std::filesystem::path& target,
                                      std::uint64_t budget = kTerminalRecoveryBudgetBytes);

// The stored snapshot; none for an invalid id or path and for any problem with the stored file.
Result<std::optional<RunnerOutputSnapshot>> load_terminal_recovery_snapshot(const std::filesystem::path& app_data,
                                                                            std::string_view project_path,
                                                                            std::string_view session_id);

}  // namespace mivora

#pragma once
// Loading the persistent settings from app_settings and storing them there, key by key.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "features/settings/persistent_settings.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace mivora {

inline constexpr std::string_view kAsrApiKeySetting = "voice.apiKey";
inline constexpr std::string_view kVoicePolishApiKeySetting = "voice.polishApiKey";

// Builds the record from the table: defaults, then every stored key in the fixed read order, with
// the corrections (credentials unprotected, terminal shell "cmd" or "powershell", speech auth mode
// derived when absent, fetch interval within 1..60). Takes the Database lock itself for all reads;
// the caller must not hold it. A statement that fails fails the whole load with that key's text; a
// row whose stored value does not read (not text, not JSON, JSON of another form) counts as absent,
// so its field keeps the default, and one line naming the key goes to the error stream (once per
// stored value and process). A protected credential that does not open reads as empty, likewise
// with one line naming the key.
Result<PersistentSettingsRecord> load_persistent_settings(Database& db);

// The auth mode derived from a speech key: "token-plan" for a token-plan key or an empty one,
// "api" for any other.
std::string derive_asr_auth_mode(std::string_view api_key);

// Keeps "task-monitor", "file", "review", "terminal" and "task" with finite widths, each clamped to
// 220..880; drops every other entry.
std::map<std::string, double> sanitize_auxiliary_dock_widths(const std::map<std::string, double>& widths);

// Writes the record's rows in their fixed order in one transaction under one hold of the Database
// lock (taken here), skipping the three switched rows whose switch is off. The two credentials are
// protected before the lock is taken. Stops at the first failing row with "序列化设置 {key} 失败: …"
// or "保存设置 {key} 失败: …" (a transaction that does not begin or commit: "保存设置失败: …"); a
// failed save changes no row, and a process killed halfway leaves the previous record whole.
Unit save_settings_to_database(Database& db, const PersistentSettingsRecord& record, bool write_last_project_path,
                               bool write_explorer_context_menu, bool write_quick_commands);

// save_settings_to_database with all three switches off.
Unit save_persistent_settings_all(Database& db, const PersistentSettingsRecord& record);

// Seeds an empty table once from `legacy` (or the defaults) and answers the stored settings. The
// emptiness test and the seeding share one hold of the Database lock, so two windows starting at
// once never both seed; a seeding that fails leaves the table empty, so the next call seeds again.
Result<PersistentSettingsRecord> initialize_persistent_settings_in(Database& db,
                                                                   const std::optional<PersistentSettingsRecord>& legacy);

}  // namespace mivora

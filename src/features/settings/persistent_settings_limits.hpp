#pragma once
// What a stored settings value may be. A save is refused as a whole, before anything is written,
// when one of the values it would store breaks its field's rule; the answer names the field.
//
// The rules: the fields with a fixed vocabulary (themes, language, proxy mode, speech language,
// polishing style, notification sounds) take only its words; numbers stay within a range that a
// working interface never leaves (font sizes, line height, scrollback, notification thresholds);
// every text has a length bound and no control characters (the polishing instructions may hold
// line breaks and tabs); the shortcut map has a bounded number of short entries; JSON values have
// a bounded size and depth. The fields whose values the store itself brings into range (the dock
// widths, the fetch interval) and the terminal shell, which reads as "powershell" unless it is
// "cmd", are not refused for their values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "features/settings/persistent_settings.hpp"

namespace mivora {

inline constexpr std::int64_t kMinFontSize = 6;
inline constexpr std::int64_t kMaxFontSize = 72;
inline constexpr double kMinTerminalLineHeight = 0.5;
inline constexpr double kMaxTerminalLineHeight = 3.0;
inline constexpr std::int64_t kMaxTerminalScrollback = 100000;
// Notification thresholds: at most one day.
inline constexpr std::int64_t kMaxNotificationThresholdMs = 86'400'000;

inline constexpr std::size_t kMaxShortSettingBytes = 512;       // names, ids, models, regions, shortcuts
inline constexpr std::size_t kMaxPathSettingBytes = 4096;       // a folder path
inline constexpr std::size_t kMaxAddressSettingBytes = 2048;    // the proxy address
inline constexpr std::size_t kMaxHostListSettingBytes = 8192;   // the no-proxy list
inline constexpr std::size_t kMaxCredentialSettingBytes = 4096; // an API key
inline constexpr std::size_t kMaxInstructionsSettingBytes = 32768;
inline constexpr std::size_t kMaxKeyboardShortcuts = 512;
inline constexpr std::size_t kMaxShortcutTextBytes = 128;
inline constexpr std::size_t kMaxSmallJsonSettingBytes = 65536;   // permission defaults, remote notifications
inline constexpr std::size_t kMaxLargeJsonSettingBytes = 1048576; // quick commands, commit profiles
inline constexpr std::size_t kMaxJsonSettingDepth = 16;
inline constexpr std::size_t kMaxJsonSettingListEntries = 1000;

// Checks the values of the fields named in `fields` (every field when none are named) and
// answers "Invalid persistent settings field {name}: {reason}" for the first one, in declaration
// order, that breaks its rule. Names that are no field name are passed over.
Unit check_persistent_settings(const PersistentSettingsRecord& record,
                               const std::optional<std::vector<std::string>>& fields = std::nullopt);

}  // namespace mivora

#pragma once
// Whether closing a window keeps the application running in the tray, and whether to ask first.
#include "core/json_codec.hpp"
#include "database/database.hpp"
#include "host/app.hpp"

namespace mivora {

inline constexpr const char* kBackgroundSettingsKey = "general.background";

struct BackgroundSettings {
    bool run_in_background = false;
    bool ask_before_close = true;
};

template <>
struct JsonRecord<BackgroundSettings> {
    static constexpr std::string_view name = "BackgroundSettings";
    static constexpr auto fields =
        std::make_tuple(field("runInBackground", &BackgroundSettings::run_in_background, kDefaulted),
                        field("askBeforeClose", &BackgroundSettings::ask_before_close, kDefaulted));
};

// The stored settings; the defaults when none are stored.
Result<BackgroundSettings> get_background_settings(Database& database);

// Stores the settings, then (with the database lock released) announces them to every window with
// "mivora:background-settings-changed".
Unit set_background_settings(BackgroundSettings settings, Database& database, host::App& app);

}  // namespace mivora

/*
 * Loads and saves the background settings under one settings key. Each function holds the database
 * lock only around its own read or write. set_background_settings emits the change event after the
 * lock's block has closed, and a failed write returns before any event is sent.
 */
#include "features/background/background_settings.hpp"

#include "database/settings_access.hpp"

namespace mivora {

Result<BackgroundSettings> get_background_settings(Database& database) {
    Result<std::optional<BackgroundSettings>> stored = [&] {
        auto conn = database.lock();
        return read_setting_as<BackgroundSettings>(conn.get(), kBackgroundSettingsKey);
    }();
    if (!stored) return fail(std::move(stored.error()));
    return stored->value_or(BackgroundSettings{});
}

Unit set_background_settings(BackgroundSettings settings, Database& database, host::App& app) {
    {
        auto conn = database.lock();
        if (auto written = write_setting_as(conn.get(), kBackgroundSettingsKey, settings); !written) return written;
    }
    return app.emit("mivora:background-settings-changed", write_json_of(settings));
}

}  // namespace mivora

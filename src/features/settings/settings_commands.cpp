#include "features/settings/settings_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "features/settings/persistent_settings_limits.hpp"
#include "features/settings/settings_events.hpp"
#include "features/settings/settings_queue.hpp"
#include "features/settings/settings_store.hpp"

namespace mivora {

Result<PersistentSettingsRecord> initialize_persistent_settings(Database& db,
                                                                std::optional<PersistentSettingsRecord> legacy_settings) {
    // Legacy settings only seed an empty table, and a start must not fail for them: one value out
    // of bounds drops them all, and an empty table is seeded with the defaults instead.
    if (legacy_settings) {
        if (auto checked = check_persistent_settings(*legacy_settings); !checked) {
            std::fprintf(stderr, "Ignoring the page's legacy settings: %s\n", checked.error().c_str());
            legacy_settings.reset();
        }
    }
    return initialize_persistent_settings_in(db, legacy_settings);
}

Result<PersistentSettingsRecord> get_persistent_settings(Database& db) { return load_persistent_settings(db); }

Result<PersistentSettingsRecord> merge_changed_settings(Database& db, const PersistentSettingsRecord& settings,
                                                        const std::vector<std::string>& changed_fields) {
    auto stored = load_persistent_settings(db);
    if (!stored) return fail(std::move(stored.error()));
    json merged = persistent_settings_to_value(*stored);
    const json sent = persistent_settings_to_value(settings);
    for (const auto& name : changed_fields) {
        auto it = sent.find(name);
        if (it == sent.end()) return fail(fmt::format("Unknown persistent settings field: {}", name));
        merged[name] = *it;
    }
    return JsonCodec<PersistentSettingsRecord>::read(merged);
}

Result<std::uint64_t> save_persistent_settings_with(PersistentSettingsRevision& revision, host::App& app, Database& db,
                                                    const PersistentSettingsRecord& settings,
                                                    const std::optional<std::vector<std::string>>& changed_fields) {
    // Held from the merge to the last event: saves are one step each, and their events leave in
    // revision order.
    auto held = revision.lock();
    PersistentSettingsRecord to_store;
    if (changed_fields) {
        auto merged = merge_changed_settings(db, settings, *changed_fields);
        if (!merged) return fail(std::move(merged.error()));
        to_store = std::move(*merged);
    } else {
        to_store = settings;
    }
    // The values this save brings in must keep their fields' bounds; the ones it copies from the
    // stored settings are stored again as they are.
    if (auto checked = check_persistent_settings(to_store, changed_fields); !checked) return fail(std::move(checked.error()));
    if (auto saved = save_persistent_settings_all(db, to_store); !saved) return fail(std::move(saved.error()));
    auto stored = load_persistent_settings(db);
    if (!stored) return fail(std::move(stored.error()));
    const std::uint64_t next = held.increment();
    publish_persistent_settings(app, *stored, next, changed_fields);
    return next;
}

Result<std::uint64_t> save_persistent_settings(Database& db, PersistentSettingsRecord settings,
                                               std::optional<std::vector<std::string>> changed_fields, host::App& app) {
    return save_persistent_settings_with(PersistentSettingsRevision::shared(), app, db, settings, changed_fields);
}

// The three rows read their arguments on the main thread and run their bodies on the stored
// settings' queue, in arrival order: a read after a save sees it, and saves are stored and
// announced one after another.
void register_settings_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("initialize_persistent_settings", queued(stored_settings_queue(), initialize_persistent_settings),
           answer_later<PersistentSettingsRecord>(), state<Database>("database"),
           arg<std::optional<PersistentSettingsRecord>>("legacySettings"));
    t.sync("get_persistent_settings", queued(stored_settings_queue(), get_persistent_settings),
           answer_later<PersistentSettingsRecord>(), state<Database>("database"));
    t.sync("save_persistent_settings", queued(stored_settings_queue(), save_persistent_settings),
           answer_later<std::uint64_t>(), state<Database>("database"), arg<PersistentSettingsRecord>("settings"),
           arg<std::optional<std::vector<std::string>>>("changedFields"), app_handle());
}

}  // namespace mivora

// Loading the persistent settings (every network operation does it): all 54 keys stored, with the
// two voice credentials empty or protected. And the page's "get_persistent_settings" round trip
// over a window's socket, beside a trivial command's round trip on the same socket as the anchor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "features/settings/settings_store.hpp"
#include "platform/data_protection.hpp"
#include "bridge_round_trip.hpp"

namespace {

using namespace mivora;

// A data folder of its own with its protection key and a database holding every setting; all of
// it goes when the object does. `error` tells what failed to set up.
class StoredSettings {
public:
    explicit StoredSettings(bool with_credentials) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mivora-settings-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        platform::DataProtection::set_shared(std::make_shared<platform::DataProtection>(
            std::make_unique<platform::KeyFileKeySource>(dir_ / "settings-protection.key")));
        auto opened = open_database(dir_);
        if (!opened) {
            error = opened.error();
            return;
        }
        db = *opened;
        auto record = default_persistent_settings();
        record.auxiliary_dock_width = 320.0;
        record.auxiliary_dock_widths = std::map<std::string, double>{{"file", 300.0}, {"terminal", 420.0}};
        record.keyboard_shortcuts = {{"newTerminal", "Ctrl+T"}, {"openSettings", "Ctrl+,"}};
        if (with_credentials) {
            record.asr_api_key = "sk-0123456789abcdef0123456789abcdef";
            record.voice_polish_api_key = "sk-fedcba9876543210fedcba9876543210";
        }
        if (auto saved = save_settings_to_database(*db, record, true, true, true); !saved) error = saved.error();
    }
    ~StoredSettings() {
        db.reset();
        platform::DataProtection::set_shared(nullptr);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<Database> db;
    std::string error;

private:
    std::filesystem::path dir_;
};

void load_settings(benchmark::State& state, bool with_credentials) {
    StoredSettings stored(with_credentials);
    if (!stored.error.empty()) {
        state.SkipWithError(stored.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = load_persistent_settings(*stored.db);
        if (!loaded) {
            state.SkipWithError(loaded.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded->asr_api_key);
    }
}

void BM_LoadPersistentSettings(benchmark::State& state) { load_settings(state, false); }
void BM_LoadPersistentSettingsProtectedKeys(benchmark::State& state) { load_settings(state, true); }

BENCHMARK(BM_LoadPersistentSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPersistentSettingsProtectedKeys)->Unit(benchmark::kMicrosecond);

// One command's round trip over a window's socket of an application with every setting stored.
void bridge_round_trip(benchmark::State& state, const char* command) {
    StoredSettings stored(false);
    if (!stored.error.empty()) {
        state.SkipWithError(stored.error.c_str());
        return;
    }
    host::AppBuilder builder;
    builder.manage(std::make_shared<HookIngestConfig>(HookIngestConfig{1234, make_hook_token()}));
    builder.manage(stored.db);
    bench::measure_round_trips(state, std::move(builder), command);
}

// The anchor: a command that only copies a small record.
void BM_BridgeTrivialCommand(benchmark::State& state) { bridge_round_trip(state, "get_hook_ingest_config"); }
void BM_BridgeGetPersistentSettings(benchmark::State& state) { bridge_round_trip(state, "get_persistent_settings"); }

BENCHMARK(BM_BridgeTrivialCommand)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeGetPersistentSettings)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
